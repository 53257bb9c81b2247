// The hyper-parameters of a SenseVoice model, read once at load from the
// file's stt.sensevoice.* and stt.frontend.* keys and checked before any
// tensor is bound or any buffer sized from them.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>

#include "auralis.h"

namespace auralis {

// What leads every load message of the architecture.
inline constexpr const char* kSenseVoiceLogPrefix = "sensevoice";

// Rows of the prefix embedding table; every special id indexes it.
inline constexpr int32_t kSenseVoicePrefixRows = 16;

struct SenseVoiceHparams {
    // Encoder.
    int32_t n_blocks = 0;  // the first block plus n_blocks - 1 further ones
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;  // the front end's row width: num_mels * lfr_m
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;  // the memory kernel: positive and odd
    int32_t sanm_shift = 0;   // kept; the graph does not use it
    std::string attention_type;
    bool normalize_before = true;  // kept; the blocks always normalise first
    int32_t vocab_size = 0;        // the tokenizer's token count
    // Front end.
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;  // checked only: the transform size follows win_length
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;  // kept; never applied
    bool upscale_samples = true;
    bool snip_edges = true;  // kept; framing always snips
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    // Special ids: rows of the prefix table.
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
};

// Reads the keys and runs the checks in order; the first failure logs one
// line and returns AURALIS_STATUS_GGUF_LOAD_ERROR.
auralis_status sensevoice_hparams(const gguf_context* ctx, SenseVoiceHparams& hp);

}  // namespace auralis
