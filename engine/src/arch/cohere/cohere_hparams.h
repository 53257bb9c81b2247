// The hyper-parameters of a Cohere speech model as its file states them
// (stt.cohere.* and stt.frontend.*), their checks, and the geometry and
// front end the encoder-decoder family builds from them.
#pragma once

#include <cstdint>
#include <string>

#include "arch/encdec/encdec_records.h"
#include "auralis.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "gguf.h"

namespace auralis::cohere {

inline constexpr const char* kTag = "cohere";

struct CohereHparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;  // 0: no limit on the clip length
    bool use_bias = true;         // read and checked; every bias is required anyway
    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_inner_size = 0;
    int32_t dec_max_seq_len = 0;
    std::string activation;  // "relu", "silu" or "swish"
    int32_t vocab_size = 0;  // from the tokenizer
    int32_t decoder_start_token_id = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    bool log_softmax = true;
    bool tied_weights = true;  // read and checked; the head always is the token embedding
    std::string fe_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // read; the front end is deterministic
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
};

// Reads every key and runs the checks in order; 4 after the first refusal's
// message, 1 without a context.
auralis_status hparams(const gguf_context* ctx, CohereHparams& hp);

// The geometry of the family's graphs.
EncDecHparams geometry(const CohereHparams& hp);

// The front end's settings (the optional filterbank and window tensors are
// the loader's to add).
MelFrontendConfig frontend_config(const CohereHparams& hp);

// max_audio_ms: the position table's frames in milliseconds; 0 when unknown.
int64_t max_audio_ms(const CohereHparams& hp);

// The length of one encoder frame in milliseconds; 0 when unknown.
double encoder_frame_ms(const CohereHparams& hp);

}  // namespace auralis::cohere
