// The hyper-parameters of a Moonshine model, read once at load from the
// file's stt.moonshine.* and stt.frontend.* keys and checked, and the frame
// arithmetic of its convolution stem on raw 16 kHz samples.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"

namespace auralis {

// What leads every message of the architecture at load.
inline constexpr const char* kMoonshineLogPrefix = "moonshine";

struct MoonshineHparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // read and otherwise unused: keys and values have enc_n_heads heads
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;  // read and otherwise unused
    int32_t dec_ffn_dim = 0;     // the gated feed-forward's inner width
    int32_t dec_max_position_embeddings = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
};

// Reads every key and runs the checks; 4 after one error line naming what
// is wrong.
auralis_status moonshine_hparams(const gguf_context* meta, MoonshineHparams& hp);

// Encoder frames of n_samples samples through the three-layer stem (no
// padding), or 0 when the input is too short for one frame.
int32_t moonshine_encoder_frames(const MoonshineHparams& hp, int64_t n_samples);

// The longest clip the decoder is sized for: 250 ms per decoder position.
int64_t moonshine_max_audio_ms(const MoonshineHparams& hp);

}  // namespace auralis
