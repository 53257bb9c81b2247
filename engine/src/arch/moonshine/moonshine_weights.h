// The weight tensors of a Moonshine model: the convolution stem, the encoder
// blocks and the decoder blocks, bound and checked against the
// hyper-parameters at load. The output projection is the token embedding
// (tied), so there is no head tensor.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moonshine/moonshine_hparams.h"
#include "auralis.h"

namespace auralis {

struct MoonshineEncoderBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* ffn_fc1_w = nullptr;
    ggml_tensor* ffn_fc1_b = nullptr;
    ggml_tensor* ffn_fc2_w = nullptr;
    ggml_tensor* ffn_fc2_b = nullptr;
};

struct MoonshineDecoderBlock {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_out_w = nullptr;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_out_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* ffn_fc1_w = nullptr;  // [D, 2F]: value rows, then gate rows
    ggml_tensor* ffn_fc1_b = nullptr;
    ggml_tensor* ffn_fc2_w = nullptr;
    ggml_tensor* ffn_fc2_b = nullptr;
};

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
