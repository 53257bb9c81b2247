// The tensor catalogue of a Qwen3-ASR model file: the audio encoder (three
// subsampling convolutions, a projection, transformer layers, the output
// norm and the two-layer projection to the decoder width), the decoder's
// token embedding (also its output head) and layers, and the output norm.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/qwen3_asr/qwen3_asr_hparams.h"
#include "auralis.h"
#include "blocks/causal_lm/lm_layer_binding.h"

namespace auralis::qwen3_asr {

struct EncoderLayerWeights {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_q_b = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_k_b = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_v_b = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* ffn_fc1_w = nullptr;
    ggml_tensor* ffn_fc1_b = nullptr;
    ggml_tensor* ffn_fc2_w = nullptr;
    ggml_tensor* ffn_fc2_b = nullptr;
};

// One decoder layer under "dec.blocks.%d.".
using DecoderLayerWeights = LmLayerTensors;

struct Weights {
    ggml_tensor* conv0_w = nullptr;  // [3, 3, 1, c]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;  // [3, 3, c, c]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // [3, 3, c, c]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_out_w = nullptr;  // [c * F, d], no bias
    std::vector<EncoderLayerWeights> encoder;
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj1_b = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* proj2_b = nullptr;
    ggml_tensor* token_embd_w = nullptr;  // [hidden, vocab]: embedding and tied head
    std::vector<DecoderLayerWeights> decoder;
    ggml_tensor* output_norm_w = nullptr;
};

// The frequency rows left after the three stride-2 convolutions (kernel 3,
// padding 1) of x rows, or the time steps of x frames.
int32_t conv_out_len(int32_t x);

// Binds every tensor in catalogue order once the layer counts are known to
// be present in the file. 1 without a context; 4 after the line naming the
// first tensor that is missing or does not fit.
auralis_status weights(ggml_context* ctx, const Hparams& hp, Weights& out);

}  // namespace auralis::qwen3_asr
