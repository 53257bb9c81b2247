// The hyper-parameters and special token ids of a Whisper model, read once
// at load from the GGUF file's stt.whisper.*, stt.frontend.* and
// stt.capability.* keys (or filled from a legacy file's header) into a plain
// record that the encoder, the decoder graphs and the run read.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"

namespace auralis::whisper {

// What leads every load message of the architecture.
inline constexpr const char* kLogPrefix = "whisper";

struct WhisperHparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t dec_max_target_positions = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool dec_tie_word_embeddings = true;
    bool dec_scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;  // the reader supplies 8000 for an absent key
    std::string fe_pad_mode;
    bool fe_center = true;
    std::string fe_mel_norm;
    int32_t fe_chunk_length = 0;
    int32_t fe_n_samples = 0;
    int32_t fe_nb_max_frames = 0;
    // Kept as read; the capabilities a model reports come from its
    // capability flags instead.
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;

    bool operator==(const WhisperHparams&) const = default;
};

// The end-of-text id the run decodes towards when the tokenizer names none.
inline constexpr int32_t kDefaultEot = 50257;

// Reads the keys in the record's order with their defaults, then checks the
// values. 1 for a null context; AURALIS_STATUS_GGUF_LOAD_ERROR after one
// line naming the key or the check that failed.
auralis_status whisper_hparams(const gguf_context* ctx, WhisperHparams* hp);

// Every id the decoder can be fed lies in the vocabulary: the decoder start
// and start-of-transcript ids, the no-timestamps id and `eot`, and the
// transcribe, translate and start-of-previous ids when they are set. A fed
// id past the token table would end the process inside ggml, so the load
// refuses it with a line naming the key (AURALIS_STATUS_GGUF_LOAD_ERROR).
auralis_status whisper_check_token_ids(const WhisperHparams& hp, int32_t eot);

}  // namespace auralis::whisper
