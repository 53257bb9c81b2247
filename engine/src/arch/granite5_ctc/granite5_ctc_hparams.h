// The hyper-parameters of a Granite 5 CTC model, read once at load from the
// file's stt.granite5_ctc.* and stt.frontend.* keys and checked before any
// tensor is bound or any buffer sized from them.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"

namespace auralis::granite5_ctc {

// What leads every load message of the architecture.
inline constexpr const char* kGranite5CtcLogPrefix = "granite5_ctc";

struct Granite5CtcHparams {
    std::string variant;  // kept; the model's variant comes from the loader
    // Encoder.
    int32_t n_layers = 0;  // 0 or more blocks
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    int32_t input_dim = 0;   // the stacked feature width
    int32_t output_dim = 0;  // CTC classes, the blank included
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;  // attention block length in frames
    int32_t max_pos_emb = 0;
    int32_t self_cond_layer = 0;            // the self-conditioning follows this many blocks; 0: none
    std::vector<int32_t> subsample_layers;  // blocks that halve the frames, ascending
    int32_t blank_id = 0;
    // Front end.
    std::string fe_type;  // kept
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float dither = 0.0f;  // kept; never applied
    bool deltas = true;   // first-order deltas after each frame's bands
    int32_t delta_win_length = 0;
    float logmel_floor_db = 0.0f;  // kept
    int32_t stack_factor = 0;

    int64_t attention_width() const { return int64_t(n_heads) * head_dim; }
    int64_t conv_inner() const { return int64_t(conv_expansion) * hidden; }
    bool subsamples_after(int32_t block) const;
};

// Reads the keys and runs the checks in order; the first failure logs one
// line and returns AURALIS_STATUS_GGUF_LOAD_ERROR
// (AURALIS_STATUS_INVALID_ARGUMENT without metadata).
auralis_status granite5_ctc_hparams(const gguf_context* ctx, Granite5CtcHparams& hp);

}  // namespace auralis::granite5_ctc
