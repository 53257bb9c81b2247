// The tensors of one transformer block with self-attention, cross-attention
// and a feed-forward, each with its biases and its layer norm: the decoder
// layers of the attention encoder-decoder family and the Q-Former blocks of
// the Granite projector fill it under their own tensor names.
#pragma once

#include <ggml.h>

#include "blocks/attention/attention_projections.h"

namespace auralis {

// The encoder-decoder decoders apply each norm before its sub-layer, the
// Q-Former after the sub-layer's residual. A null bias is not added.
struct DecoderBlockWeights {
    ggml_tensor* norm_self_weight = nullptr;  // [H]
    ggml_tensor* norm_self_bias = nullptr;
    AttentionProjections self_attention;  // [H, H] weights, [H] biases
    ggml_tensor* norm_cross_weight = nullptr;
    ggml_tensor* norm_cross_bias = nullptr;
    AttentionProjections cross_attention;  // keys and values projected from the encoder states
    ggml_tensor* norm_ff_weight = nullptr;
    ggml_tensor* norm_ff_bias = nullptr;
    ggml_tensor* ff_in_weight = nullptr;   // [H, I]
    ggml_tensor* ff_in_bias = nullptr;     // [I]
    ggml_tensor* ff_out_weight = nullptr;  // [I, H]
    ggml_tensor* ff_out_bias = nullptr;    // [H]
};

}  // namespace auralis
