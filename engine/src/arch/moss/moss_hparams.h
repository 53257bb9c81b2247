// The hyper-parameters of a MOSS model file: the Whisper-style encoder, the
// frame-merging adaptor, the Qwen-style decoder, the token arrays the prompt
// is built from, and the front-end settings. Read and checked at load; the
// loaded model never changes them.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "blocks/frontend/frontend_keys.h"

namespace auralis::moss {

inline constexpr const char* kLogPrefix = "moss";
inline constexpr const char* kRunPrefix = "moss run";
inline constexpr const char* kDefaultVariant = "moss-transcribe-diarize";

using MossFrontendKeys = FrontendKeys;

struct MossHparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t adaptor_input_dim = 0;
    int32_t audio_merge_size = 0;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix_tokens;
    std::vector<int32_t> prompt_suffix_tokens;
    std::vector<int32_t> digit_tokens;
    std::string prompt_instruction;
    std::vector<int32_t> instruction_head_tokens;
    std::vector<int32_t> instruction_tail_tokens;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_tokens = 0;
    MossFrontendKeys frontend;
};

// Reads and checks every key. 4 after one line naming the key or the check.
auralis_status moss_hparams(const gguf_context* meta, MossHparams& h);

// Checks that need the tokenizer's count: every token id the file gives
// lies in 0 .. vocab_size - 1. 4 after a line naming the key.
auralis_status moss_check_token_ids(const MossHparams& h);

// Samples in one encoder chunk: stt.frontend.n_samples, else 30 s.
int32_t moss_chunk_samples(const MossHparams& h);

// Audio tokens of a span of s samples: ceil(s / (2 hop merge)); 0 when
// s <= 0 or the divisor is not positive.
int32_t moss_audio_token_count(const MossHparams& h, int64_t samples);

// The audio tokens moss_encode gives a clip: the count of each chunk of
// moss_chunk_samples samples, summed.
int32_t moss_clip_token_count(const MossHparams& h, int64_t samples);

}  // namespace auralis::moss
