// The hyper-parameters of a GigaAM model, read once at load from the file's
// stt.gigaam.* and stt.frontend.* keys and checked before any tensor is
// bound or any buffer sized from them. Which head the model has (an RNN-T
// transducer or a CTC projection) decides which further keys it holds.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>

#include "auralis.h"

namespace auralis::gigaam {

// What leads every load message of the architecture.
inline constexpr const char* kGigaamLogPrefix = "gigaam";

enum class GigaamHeadKind : int32_t {
    kRnnt = 0,
    kCtc = 1,
};

struct GigaamHparams {
    GigaamHeadKind head_kind = GigaamHeadKind::kRnnt;
    // Encoder.
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;  // kept; the pre-encoder always subsamples by 4
    int32_t subs_kernel_size = 0;    // odd: each stride-2 stage turns n frames into ceil(n / 2)
    int32_t pos_emb_max_len = 0;     // kept; rotary positions need no table
    int32_t feat_in = 0;             // equals num_mels
    std::string self_attention_model;
    std::string conv_norm_type;
    // RNN-T head.
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t num_classes = 0;       // blank included, last
    std::string joint_activation;  // kept; the joint always applies ReLU
    // CTC head.
    int32_t head_feat_in = 0;
    int32_t head_num_classes = 0;  // blank included, last
    // Front end: only the four sizes are consulted; the window and the
    // filterbank come from the file's tensors.
    std::string fe_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;  // kept; the front end clamps at 1e-9 and 1e9
    float log_clamp_max = 1e9f;

    // The output classes of the model's head, blank included.
    int32_t classes() const { return head_kind == GigaamHeadKind::kRnnt ? num_classes : head_num_classes; }
};

// Reads the keys and runs the checks in order; the first failure logs one
// line and returns AURALIS_STATUS_GGUF_LOAD_ERROR.
auralis_status gigaam_hparams(const gguf_context* ctx, GigaamHparams& hp);

}  // namespace auralis::gigaam
