// The Moonshine encoder graph: a three-layer 1-D convolution stem on raw
// samples (tanh after the first layer, GroupNorm over all values, GELU after
// the other two), then pre-norm transformer blocks whose attention rotates
// the first part of each head, then a final layer norm. Frames come out as
// columns of enc_d_model values.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/moonshine/moonshine_hparams.h"
#include "arch/moonshine/moonshine_weights.h"

namespace auralis {

struct MoonshineEncoderGraph {
    ggml_tensor* audio_in = nullptr;  // F32 [n_samples], "enc.audio.in"
    ggml_tensor* pos_ids = nullptr;   // I32 [T_enc], "enc.pos_ids": 0 .. T_enc - 1
    ggml_tensor* output = nullptr;    // [d, T_enc], "enc.final"
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* groupnorm_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* conv3_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;

    bool complete() const { return audio_in != nullptr && output != nullptr && graph != nullptr; }
};

// Builds (does not allocate) the encoder over n_samples samples. An empty
// record after "moonshine encoder: ..." for a null context, no samples or an
// input too short for one frame.
MoonshineEncoderGraph moonshine_encoder_graph(ggml_context* ctx, const MoonshineWeights& w,
                                              const MoonshineHparams& hp, int32_t n_samples, bool use_flash);

}  // namespace auralis
