/*
 * Builds the graph nodes of block-limited self-attention once settings, weights and inputs have
 * been checked, so a misfit returns null before a node is added. The normalised input is padded to
 * whole blocks, projected and reshaped so that the blocks of every clip lie on the outermost axis,
 * where batched products keep them apart. Content and position scores are summed, masked and
 * turned into weights for the values, and the padding is cut off before the output projection.
 */
#include "blocks/granite_conformer/shaw_block_attention.h"

#include <cmath>

#include "base/log.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/rel_pos_attention.h"
#include "blocks/graph.h"

namespace auralis::granite_conformer {

namespace {

constexpr const char* kLogPrefix = "granite_conformer::shaw_block_attn";

bool geometry_fits(const ggml_tensor* x, const ShawBlockGeometry& g) {
    // The settings must be positive because the block count divides by the context and the score
    // scale by the root of the head width.
    if (g.n_heads > 0 && g.head_dim > 0 && g.context > 0 && x != nullptr && x->ne[0] > 0 && x->ne[1] > 0 &&
        x->ne[3] == 1) {
        return check_f32(kLogPrefix, "input", x);
    }
    engine_log(kLogError, "%s: needs heads, head width and context above 0 and an input [H, T, B] (got %d, %d, %d)",
               kLogPrefix, g.n_heads, g.head_dim, g.context);
    return false;
}

bool vector_fits(const char* field, const ggml_tensor* t, int64_t length, bool required) {
    const bool shape_ok =
        required ? check_required(kLogPrefix, field, t, {length}) : check_optional(kLogPrefix, field, t, {length});
    return shape_ok && check_f32(kLogPrefix, field, t);
}

bool weights_fit(const GraniteAttentionWeights& w, int64_t hidden, const ShawBlockGeometry& g) {
    const int64_t a = int64_t(g.n_heads) * g.head_dim;
    // Only the vectors must be F32, as they are added or multiplied element-wise; the matrices are
    // checked for shape alone. The position table is compared with its own row count, which leaves
    // that count free, and the null guard is needed because this extent is read before
    // check_required runs.
    return vector_fits("norm_attn.weight", w.norm_weight, hidden, true) &&
           vector_fits("norm_attn.bias", w.norm_bias, hidden, false) &&
           check_required(kLogPrefix, "attn.q.weight", w.q_weight, {hidden, a}) &&
           check_required(kLogPrefix, "attn.kv.weight", w.kv_weight, {hidden, 2 * a}) &&
           check_required(kLogPrefix, "attn.rel_pos_emb.weight", w.rel_pos_emb,
                          {g.head_dim, w.rel_pos_emb != nullptr ? w.rel_pos_emb->ne[1] : 0}) &&
           check_required(kLogPrefix, "attn.out.weight", w.out_weight, {a, hidden}) &&
           vector_fits("attn.out.bias", w.out_bias, hidden, false);
}

bool index_fits(const char* field, const ggml_tensor* t, int64_t length) {
    if (!check_required(kLogPrefix, field, t, {length})) return false;
    if (t->type == GGML_TYPE_I32) return true;
    engine_log(kLogError, "%s: tensor %s must be I32, got %s", kLogPrefix, field, ggml_type_name(t->type));
    return false;
}

bool inputs_fit(const ShawBlockInputs& in, const ggml_tensor* x, int64_t context, int64_t blocks) {
    const int64_t hidden = x->ne[0], frames = x->ne[1], batch = x->ne[2], padded = context * blocks;
    if (padded > frames && in.zero_pad == nullptr) {
        engine_log(kLogError, "%s: zero_pad is null but T_pad > T_enc", kLogPrefix);
        return false;
    }
    const bool pad_ok =
        padded == frames || (check_required(kLogPrefix, "zero_pad", in.zero_pad, {hidden, padded - frames, batch}) &&
                             check_f32(kLogPrefix, "zero_pad", in.zero_pad));
    // A row list wins when both are given, and the table is then not looked at.
    const bool rows_ok = in.row_list != nullptr ? index_fits("row list", in.row_list, 2 * context - 1)
                                                : index_fits("row table", in.row_table, context * context);
    return pad_ok && rows_ok && check_required(kLogPrefix, "mask", in.mask, {context, context, blocks * batch}) &&
           check_f32(kLogPrefix, "mask", in.mask);
}

// [A, T_pad, B] → [hd, c, heads, blocks × B], contiguous.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, const ShawBlockGeometry& g, int64_t items) {
    // The frame axis can be cut by a plain reshape because frames of a block are adjacent and
    // clips follow each other: with a context of 200, frames 200 to 399 of clip 0 become item 1.
    ggml_tensor* heads = ggml_reshape_4d(ctx, contiguous(ctx, t), g.head_dim, g.n_heads, g.context, items);
    return ggml_cont(ctx, ggml_permute(ctx, heads, 0, 2, 1, 3));
}

// Rel[j, i] = E_row(i, j) · Q_i through the 2c − 1 listed rows and the shift
// that aligns them to the keys: [c, c, heads, items].
ggml_tensor* listed_position_scores(ggml_context* ctx, ggml_tensor* q, ggml_tensor* table, ggml_tensor* rows,
                                    int64_t context) {
    ggml_tensor* embeddings = ggml_get_rows(ctx, table, rows);                // [hd, 2c − 1]
    // With c = 3 the rows stand for the distances 2, 1, 0, -1, -2. Query 0 needs entries 2 to 4
    // and query 2 needs entries 0 to 2, so each query has its own offset; after the shift all
    // start at column 0 and the view keeps the first c columns.
    ggml_tensor* shifted = rel_shift(ctx, ggml_mul_mat(ctx, embeddings, q));  // [2c − 1, c, heads, items]
    return ggml_view_4d(ctx, shifted, context, context, shifted->ne[2], shifted->ne[3], shifted->nb[1], shifted->nb[2],
                        shifted->nb[3], 0);
}

// The same through one gathered row per (query, key) pair.
ggml_tensor* tabled_position_scores(ggml_context* ctx, ggml_tensor* q, ggml_tensor* table, ggml_tensor* rows,
                                    int64_t context) {
    const int64_t hd = q->ne[0], heads = q->ne[2], items = q->ne[3];
    ggml_tensor* pairs = ggml_reshape_3d(ctx, ggml_get_rows(ctx, table, rows), hd, context, context);
    // Putting the query position on a batch axis pairs query i with its own c gathered rows; left
    // on axis 1, each query would be scored against the rows of all the others.
    ggml_tensor* queries = ggml_reshape_4d(ctx, q, hd, 1, context, heads * items);
    ggml_tensor* scores = ggml_mul_mat(ctx, pairs, queries);  // [c, 1, c, heads × items]
    return ggml_reshape_4d(ctx, scores, context, context, heads, items);
}

}  // namespace

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, const ShawBlockInputs& inputs,
                             const GraniteAttentionWeights& w, const ShawBlockGeometry& g) {
    if (!geometry_fits(x, g) || !weights_fit(w, x->ne[0], g)) return nullptr;
    const int64_t frames = x->ne[1], batch = x->ne[2], c = g.context;
    // Rounds up to whole blocks: 450 frames with a context of 200 give 3 blocks and 600 padded
    // frames, and 2 such clips give 6 items.
    const int64_t blocks = (frames + c - 1) / c, padded = c * blocks, items = blocks * batch;
    const int64_t a = int64_t(g.n_heads) * g.head_dim;
    if (!inputs_fit(inputs, x, c, blocks)) return nullptr;

    ggml_tensor* y = add_if_present(ctx, ggml_mul(ctx, ggml_norm(ctx, x, g.eps), w.norm_weight), w.norm_bias);
    // The zeros join after the norm and the projections have no bias, so padded frames get zero
    // keys and values. Their position scores need not be zero, so only the mask can keep them from
    // drawing softmax weight.
    if (padded > frames) y = ggml_concat(ctx, y, inputs.zero_pad, 1);
    ggml_tensor* kv = mul_mat_f32(ctx, w.kv_weight, y);  // [2A, T_pad, B]
    // Byte offset of the values: each frame of kv holds A key numbers, then A value numbers.
    const size_t half = size_t(a) * ggml_element_size(kv);
    ggml_tensor* q = split_heads(ctx, mul_mat_f32(ctx, w.q_weight, y), g, items);
    ggml_tensor* k = split_heads(ctx, ggml_view_3d(ctx, kv, a, padded, batch, kv->nb[1], kv->nb[2], 0), g, items);
    ggml_tensor* v = split_heads(ctx, ggml_view_3d(ctx, kv, a, padded, batch, kv->nb[1], kv->nb[2], half), g, items);

    ggml_tensor* positions = inputs.row_list != nullptr
                                 ? listed_position_scores(ctx, q, w.rel_pos_emb, inputs.row_list, c)
                                 : tabled_position_scores(ctx, q, w.rel_pos_emb, inputs.row_table, c);
    // Both score terms are summed first so that the scale covers them alike; the softmax adds the
    // mask after scaling, so mask values are not scaled.
    ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, k, q), positions);  // [c keys, c queries, heads, items]
    ggml_tensor* mask = ggml_reshape_4d(ctx, inputs.mask, c, c, 1, items);
    const float scale = 1.0f / std::sqrt(float(g.head_dim));
    ggml_tensor* probabilities = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);

    // ggml_mul_mat sums over the innermost axis, so the keys must be moved there.
    ggml_tensor* values = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [c, hd, heads, items]
    ggml_tensor* out = ggml_mul_mat(ctx, values, probabilities);             // [hd, c, heads, items]
    out = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), a, padded, batch);
    // Padding sits at the end of each clip, so the view leaves gaps between clips and is copied to
    // be contiguous.
    if (padded > frames) out = ggml_cont(ctx, ggml_view_3d(ctx, out, a, frames, batch, out->nb[1], out->nb[2], 0));
    return add_if_present(ctx, mul_mat_f32(ctx, w.out_weight, out), w.out_bias);
}

}  // namespace auralis::granite_conformer
