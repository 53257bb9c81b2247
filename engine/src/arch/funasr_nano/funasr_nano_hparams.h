// The hyper-parameters of a FunASR-Nano model file: the SAN-M encoder, the
// adaptor to the decoder's width, the Qwen-style decoder and the Kaldi
// filterbank front end, each field named after its key below
// "stt.funasr_nano." (the front end's below "stt.frontend."), read and
// checked at load.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>

#include "auralis.h"
#include "blocks/frontend/frontend_keys.h"

namespace auralis::funasr_nano {

inline constexpr const char* kLogPrefix = "funasr_nano";
inline constexpr const char* kRunPrefix = "funasr_nano run";
inline constexpr const char* kDefaultVariant = "fun-asr-nano-2512";
inline constexpr const char* kMultilingualVariant = "fun-asr-mlt-nano-2512";

struct EncoderHparams {
    int32_t n_blocks = 0;  // the first block included
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;  // num_mels * lfr_m
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;  // positive and odd
    int32_t sanm_shift = 0;   // kept; the memory padding is symmetric
    std::string attention_type;
    bool normalize_before = true;  // kept; the blocks always normalise first
};

struct AdaptorHparams {
    int32_t n_blocks = 0;
    int32_t encoder_dim = 0;
    int32_t llm_dim = 0;
    int32_t pre_ffn_dim = 0;
    int32_t block_ffn_dim = 0;
    int32_t n_heads = 0;
    int32_t d_head = 0;
    float layer_norm_eps = 1e-12f;
    std::string activation;
    int32_t downsample_rate = 0;  // kept; the audio token count follows use_low_frame_rate
    bool use_low_frame_rate = true;
};

struct DecoderHparams {
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    bool tie_word_embeddings = true;
    std::string activation;
};

using FrontendHparams = FrontendKeys;

struct FunAsrNanoHparams {
    EncoderHparams encoder;
    AdaptorHparams adaptor;
    DecoderHparams decoder;
    int32_t bos_id = -1;  // from the tokenizer
    int32_t eos_id = -1;  // from the tokenizer
    int32_t n_vocab = 0;  // the tokenizer's token count
    FrontendHparams frontend;
};

// Reads every key, then runs the checks in order. 1 without metadata; 4
// after one line naming the key or the check.
auralis_status funasr_nano_hparams(const gguf_context* meta, FunAsrNanoHparams& out);

// Longest clip the context holds in milliseconds: the positions left after
// the 304 every run keeps, at lfr_n hops (eight times as many with the low
// frame rate) per audio token; 0 when none are left.
int64_t max_audio_ms(const FunAsrNanoHparams& hp);

// Milliseconds of audio one audio token covers; 0 without a sample rate.
double ms_per_audio_token(const FunAsrNanoHparams& hp);

}  // namespace auralis::funasr_nano
