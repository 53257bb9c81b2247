// Multi-head self-attention with relative positional encoding in the
// Transformer-XL manner: the content term uses the queries plus a learned
// bias u against the keys, the position term the queries plus a learned bias
// v against projected position embeddings, aligned to the keys by a shift.
//
// Forms: square offline attention (P_len = 2T - 1, embeddings ordered from
// distance T - 1 down to -(T - 1)); a band of att_left/att_right frames
// (P_len = att_left + att_right + 1, square only); chunked attention with an
// additive mask (AttentionMode::kChunked); rectangular streaming attention
// over cached inputs or keys and values (P_len = T_q + T_kv - 1); and a
// windowed form (chunk_size > 0) that cuts the sequence into query chunks
// with their own key windows (P_len = chunk_size + chunk_window - 1,
// chunked_mask [chunk_window, chunk_size, 1, n_chunks * B]) so long inputs
// cost O(T * window).
#pragma once

#include <ggml.h>

#include "blocks/conformer/conformer_records.h"

namespace auralis {

// x [d_model, T, B] normalised input, pos_emb [d_model, P_len] (may be null
// when context.pos_proj is given and the form is not windowed).
// keys and values given together ([d_model, T_kv, B], projected and biased):
// queries from x. Otherwise a query_input different from x: queries from it,
// keys and values from x. Otherwise all from x.
// Returns the output after linear_out, [d_model, T_q, B], or null after a
// message naming what does not fit.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& weights,
                          const ConformerBlockContext& context, ggml_tensor* query_input = nullptr,
                          ggml_tensor* keys = nullptr, ggml_tensor* values = nullptr);

// The classic shift of a score matrix s [a, b, c, d] (F32): a zero column in
// front of every row, the whole reread as [b, a + 1, c, d], its first row
// dropped, and the rest reread as [a, b, c, d].
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* s);

}  // namespace auralis
