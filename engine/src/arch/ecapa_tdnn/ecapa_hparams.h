// The ECAPA-TDNN language-identification network's sizes and front-end
// settings, read from GGUF metadata and checked before anything is sized
// from them.
#pragma once

#include <gguf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"

namespace auralis::ecapa_tdnn {

inline constexpr const char* kArchName = "ecapa_tdnn";
inline constexpr int32_t kRes2Scale = 8;
inline constexpr int32_t kStages = 5;

struct EcapaHparams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t num_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    // Stages 0..3: the first layer and the Res2 convolutions of blocks 1..3;
    // stage 4: the aggregation. channels[0..3] = C, channels[4] = M = 3C.
    std::vector<int32_t> channels;
    std::vector<int32_t> kernel_sizes;
    std::vector<int32_t> dilations;
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;  // set from the label table

    int32_t block_channels() const { return channels[0]; }
    int32_t chunk_width() const { return channels[0] / kRes2Scale; }
    // Reflection padding of stages 0..3.
    int32_t padding(int stage) const { return (kernel_sizes[size_t(stage)] - 1) * dilations[size_t(stage)] / 2; }
    // The first layer's row length: num_mels x kernel, rounded up to 32.
    int32_t im2col_row() const { return (num_mels * kernel_sizes[0] + 31) / 32 * 32; }
};

// Reads every key and checks the rules the network needs; 1 without a
// context, 4 at the first key or rule that fails.
auralis_status ecapa_tdnn_hparams(const gguf_context* ctx, EcapaHparams* hparams);

}  // namespace auralis::ecapa_tdnn
