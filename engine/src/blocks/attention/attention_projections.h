// The four projections of one multi-head attention layer: the query, key and
// value projections of its inputs and the output projection of the heads'
// result, each a weight with an optional bias. The Whisper-style encoders,
// the transformer decoders over audio encoders and the Q-Former blocks hold
// their attention weights in it.
#pragma once

#include <ggml.h>

namespace auralis {

// Weights [d_in, d_model] (the output projection [d_model, d_model]) and
// biases [d_model]; a null bias is not added.
struct AttentionProjections {
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
};

}  // namespace auralis
