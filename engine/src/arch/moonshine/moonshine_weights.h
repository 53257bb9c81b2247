// The weight tensors of a Moonshine model: the convolution stem, the encoder
// blocks and the decoder blocks, bound and checked against the
// hyper-parameters at load. The output projection is the token embedding
// (tied), so there is no head tensor.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moonshine/moonshine_hparams.h"
#include "auralis.h"
#include "family/moonshine/moonshine_block_weights.h"

namespace auralis {

struct MoonshineWeights {
    ggml_tensor* conv0_w = nullptr;  // [k0, 1, C0], no bias
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    std::vector<MoonshineEncoderBlock> enc_blocks;
    ggml_tensor* token_embd = nullptr;  // [D, V], also the output projection
    ggml_tensor* dec_final_norm_w = nullptr;
    std::vector<MoonshineDecoderBlock> dec_blocks;
};

// Binds every tensor of the catalogue; 1 without a context, 4 after the
// binder's line for the first tensor that is missing or of the wrong type or
// shape, or for a layer count the file does not hold.
auralis_status moonshine_weights(ggml_context* ctx, const MoonshineHparams& hp, MoonshineWeights& w);

}  // namespace auralis
