// The legacy single-file Whisper format (the "legacy .bin"): a header of
// eleven integers after the magic, a mel filterbank, a length-prefixed
// vocabulary and a flat run of named tensors. The loader parses and checks
// the whole file first, skipping the payloads, then builds the same
// WhisperModel a GGUF file gives: the header becomes the hyper-parameters,
// the file's tensor names become the engine's, and the payloads are read a
// second time straight into the weights on the device.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

// One tensor record of the file; the payload is only measured.
struct WhisperBinTensor {
    std::string name;  // the legacy name, bytes as stored
    int32_t type = 0;  // ggml type number
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    int64_t offset = 0;  // absolute file position of the payload
    int64_t nbytes = 0;
};

struct WhisperBinFile {
    std::string path;
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
    bool multilingual = false;
    int32_t n_languages = 0;
    int32_t filter_n_mel = 0;
    int32_t filter_n_fft = 0;
    std::vector<float> filters;  // filter_n_mel rows of filter_n_fft weights
    std::vector<std::string> vocab;
    std::vector<WhisperBinTensor> tensors;
};

// Where one bound tensor's payload lies in the file.
struct TensorStreamSlot {
    ggml_tensor* tensor = nullptr;
    int64_t offset = 0;
    int64_t nbytes = 0;
};

// The loader hook of the legacy file: the result is set to null first and
// receives the loaded model on success.
auralis_status load_whisper_bin(const char* path, const auralis_model_params* params, auralis_model** out);

// Parses and checks everything but the payloads, which are measured and
// skipped. The record is reset first.
auralis_status read_whisper_bin(const char* path, WhisperBinFile* file);

// The hyper-parameters a header stands for.
void whisper_bin_hparams(const WhisperBinFile& file, WhisperHparams* hp);
// The model's tokenizer: the vocabulary as raw-byte tokens, then the
// special, language and timestamp tokens at their fixed ids.
auralis_status whisper_bin_special_tokens(WhisperModel& model, const WhisperBinFile& file);
// Capabilities, language names and language token ids.
void whisper_bin_languages(WhisperModel& model, const WhisperBinFile& file);
// Creates every weight tensor in the weight context under its engine name,
// with one stream slot per file tensor.
auralis_status map_whisper_bin_tensors(const WhisperBinFile& file, const WhisperHparams& hp, ggml_context* ctx,
                                       std::vector<TensorStreamSlot>& slots);
// Copies every payload from the file into its tensor.
auralis_status stream_bin_tensors(const WhisperBinFile& file, const std::vector<TensorStreamSlot>& slots,
                                  const char* tag);

}  // namespace auralis::whisper
