// The hyper-parameters of a Qwen3-ASR model file: the audio encoder, the
// language-model decoder, the audio placeholder tokens and the front end,
// each field named after its key below "stt.qwen3_asr." (the front end's
// below "stt.frontend."), read and checked at load.
#pragma once

#include <cstdint>
#include <string>

#include "auralis.h"
#include "blocks/frontend/frontend_keys.h"
#include "gguf.h"

namespace auralis::qwen3_asr {

inline constexpr const char* kLogPrefix = "qwen3_asr";
inline constexpr const char* kRunPrefix = "qwen3_asr run";

// The longest encoder window the loader accepts: an encoder chunk is
// 2 * n_window mel frames.
inline constexpr int32_t kMaxWindow = 4096;

struct EncoderHparams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t downsample_hidden = 0;  // channels of the subsampling convolutions
    int32_t output_dim = 0;         // width of the audio embeddings
    int32_t max_source_positions = 0;
    int32_t n_window = 0;  // an encoder chunk is 2 * n_window mel frames
    int32_t n_window_infer = 0;
    int32_t conv_chunksize = 0;
    std::string activation;
};

struct DecoderHparams {
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t rope_mrope_section_t = 0;
    int32_t rope_mrope_section_h = 0;
    int32_t rope_mrope_section_w = 0;
    bool rope_mrope_interleaved = true;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
};

using FrontendHparams = FrontendKeys;

struct Hparams {
    EncoderHparams encoder;
    DecoderHparams decoder;
    int32_t audio_token_id = 0;  // the placeholder of the prompt
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    int32_t bos_id = -1;  // from the tokenizer
    int32_t eos_id = -1;  // from the tokenizer
    int32_t n_tokenizer_tokens = 0;
    FrontendHparams frontend;
};

// Reads every key, then checks the values against each other. 1 without
// metadata; 4 after one line naming the key or the check.
auralis_status hparams(const gguf_context* meta, Hparams& out);

// The decoder can be fed the placeholder tokens and end-of-stream: each
// below decoder.vocab_size, else 4 naming the key. Run once the tokenizer
// has given eos_id.
auralis_status check_token_ids(const Hparams& hp);

// Longest clip the context holds: (positions - 304) * hop * 8000 / rate ms,
// 0 when that is not positive.
int64_t max_audio_ms(const Hparams& hp);

// Milliseconds of audio one audio token covers (eight hops).
double ms_per_audio_token(const Hparams& hp);

}  // namespace auralis::qwen3_asr
