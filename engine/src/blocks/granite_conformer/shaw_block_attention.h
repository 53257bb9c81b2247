// The self-attention of the Granite conformer blocks: each clip is cut into
// consecutive blocks of `context` frames, and every block attends only to
// itself, with learned relative-position embeddings in the manner of Shaw et
// al.: the score of query i and key j is K_j · Q_i + E(i − j) · Q_i, where
// E(d) is the table row of the distance d (query minus key position, both
// counted inside the block). Cost grows with T × context instead of T².
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/conformer/norms.h"
#include "blocks/granite_conformer/granite_block_weights.h"

namespace auralis::granite_conformer {

// Graph inputs the caller fills after allocation. With T frames per clip,
// B clips and n = ceil(T / context) blocks per clip (T_pad = n × context):
struct ShawBlockInputs {
    // F32 [H, T_pad − T, B] zeros; required only when T_pad > T.
    ggml_tensor* zero_pad = nullptr;
    // F32 [context, context, n × B]: one additive key mask per block (key
    // innermost), the blocks of clip 0 first.
    ggml_tensor* mask = nullptr;
    // I32 [2 × context − 1]: the table rows of the distances context − 1 down
    // to −(context − 1), see granite_pos_rows.
    ggml_tensor* row_list = nullptr;
    // I32 [context × context], used only without a row list: the table row of
    // every (query, key) pair, query-major.
    ggml_tensor* row_table = nullptr;
};

struct ShawBlockGeometry {
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t context = 0;
    float eps = kConformerNormEps;  // of the layer norm in front
};

// x [H, T, B] → the attention output [H, T, B] after the output projection,
// without the residual. Null after one log line when a tensor or setting
// does not fit.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, const ShawBlockInputs& inputs,
                             const GraniteAttentionWeights& weights, const ShawBlockGeometry& geometry);

}  // namespace auralis::granite_conformer
