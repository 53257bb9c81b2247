// The tensor catalogue of a FunASR-Nano model file: the SAN-M encoder with
// its tp blocks, the adaptor (two linear layers and transformer blocks), the
// decoder's token embedding (also its output head) and layers, and the
// decoder's output norm.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/funasr_nano/funasr_nano_hparams.h"
#include "auralis.h"
#include "blocks/causal_lm/lm_layer_binding.h"
#include "blocks/sanm/sanm_encoder.h"

namespace auralis::funasr_nano {

struct AdaptorBlockWeights {
    ggml_tensor* norm_attn_weight = nullptr;  // [llm_dim]
    ggml_tensor* norm_attn_bias = nullptr;
    ggml_tensor* q_weight = nullptr;  // [llm_dim, llm_dim]
    ggml_tensor* q_bias = nullptr;
    ggml_tensor* k_weight = nullptr;
    ggml_tensor* k_bias = nullptr;
    ggml_tensor* v_weight = nullptr;
    ggml_tensor* v_bias = nullptr;
    ggml_tensor* out_weight = nullptr;
    ggml_tensor* out_bias = nullptr;
    ggml_tensor* norm_ffn_weight = nullptr;
    ggml_tensor* norm_ffn_bias = nullptr;
    ggml_tensor* fc1_weight = nullptr;  // [llm_dim, block_ffn_dim]
    ggml_tensor* fc1_bias = nullptr;
    ggml_tensor* fc2_weight = nullptr;  // [block_ffn_dim, llm_dim]
    ggml_tensor* fc2_bias = nullptr;
};

using FunAsrNanoLayerWeights = LmLayerTensors;

struct FunAsrNanoWeights {
    SanmEncoderWeights encoder;
    ggml_tensor* linear1_weight = nullptr;  // [encoder_dim, pre_ffn_dim]
    ggml_tensor* linear1_bias = nullptr;
    ggml_tensor* linear2_weight = nullptr;  // [pre_ffn_dim, llm_dim]
    ggml_tensor* linear2_bias = nullptr;
    std::vector<AdaptorBlockWeights> adaptor_blocks;
    ggml_tensor* token_embd = nullptr;  // [hidden, vocab]: embedding and tied head
    std::vector<FunAsrNanoLayerWeights> layers;
    ggml_tensor* output_norm = nullptr;
};

// Binds every tensor in catalogue order; every block count is checked
// against the blocks the file holds before a list is sized. 1 without a
// context; 4 after the line naming the first tensor or count that does not
// fit.
auralis_status funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHparams& hp, FunAsrNanoWeights& out);

}  // namespace auralis::funasr_nano
