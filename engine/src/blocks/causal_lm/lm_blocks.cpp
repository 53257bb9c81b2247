/*
 * Builds the ggml graph of one decoder block; nothing is computed here, since each call only adds
 * nodes that run when the caller computes the graph. The public builders share one path: check the
 * inputs, project and rotate the new tokens, put the cache writes into the graph, attend over
 * views of the cache, then finish with the residuals and the feed-forward. They differ in how many
 * tokens and sequences they take and in whether cache rows are filled as one run or scattered by
 * index. The cache is the only state that lasts between passes, and its row layout is encoded in
 * the offset and view helpers.
 */
#include "blocks/causal_lm/lm_blocks.h"

#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "blocks/causal_lm/lm_block_checks.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// ggml's rotation type that turns dimension i with dimension i + head_dim / 2.
constexpr int kRopeNeox = 2;

// The new tokens' queries and keys, rotated, as [head_dim, heads, T, B], and
// their values as [kv_width, T, B].
struct Projections {
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
};

// ggml_rms_norm normalises along the innermost dimension only, so the same helper norms whole
// activations with a [hidden] weight and single heads with a [head_dim] weight. ggml_mul
// broadcasts the weight over the remaining dimensions.
ggml_tensor* rms_norm_times(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* heads, ggml_tensor* positions, const LmHparams& h) {
    // The extension factor of 0 switches YaRN scaling off, so the last two arguments (32 and 1)
    // have no effect, and the frequency scale of 1 leaves the positions as given. The null
    // argument means no per-dimension frequency factors.
    return ggml_rope_ext(ctx, heads, positions, nullptr, h.head_dim, kRopeNeox, h.n_ctx_orig, h.rope_theta, 1.0f, 0.0f,
                         1.0f, 32.0f, 1.0f);
}

// Normalised input, projections, per-head norms and rotation. The rotation
// sees the tokens as `rope_columns` x `rope_sequences`, so that `positions`
// (rope_columns entries) gives every column its own position.
Projections project(ggml_context* ctx, ggml_tensor* x, const LmBlockWeights& w, const LmHparams& h,
                    const LmBlockGeometry& g, ggml_tensor* positions, int64_t rope_columns, int64_t rope_sequences) {
    ggml_tensor* normed = rms_norm_times(ctx, x, w.attn_norm, h.rms_norm_eps);
    Projections p;
    // ggml_rope_ext takes one position per entry of dimension 2, so the tokens must stand there as
    // rope_columns. The values are not rotated and keep their flat kv_width rows.
    p.q = ggml_reshape_4d(ctx, mul_mat_f32(ctx, w.wq, normed), g.head_dim, g.n_head, rope_columns, rope_sequences);
    p.k = ggml_reshape_4d(ctx, mul_mat_f32(ctx, w.wk, normed), g.head_dim, g.n_head_kv, rope_columns, rope_sequences);
    p.v = mul_mat_f32(ctx, w.wv, normed);
    // The norms come after the split into heads, because they run over head_dim elements, and
    // before the rotation, because their weights differ per dimension and would otherwise scale
    // already mixed pairs.
    if (w.q_norm != nullptr) p.q = rms_norm_times(ctx, p.q, w.q_norm, h.rms_norm_eps);
    if (w.k_norm != nullptr) p.k = rms_norm_times(ctx, p.k, w.k_norm, h.rms_norm_eps);
    p.q = rotate(ctx, p.q, positions, h);
    p.k = rotate(ctx, p.k, positions, h);
    return p;
}

size_t row_bytes(const ggml_tensor* cache_tensor, const LmBlockGeometry& g) {
    return ggml_row_size(cache_tensor->type, g.kv_width);
}

// Byte offset of row 0 of layer `layer`, sequence `seq`.
size_t block_offset(const ggml_tensor* cache_tensor, const LmKvCache& cache, const LmBlockGeometry& g, int32_t layer,
                    int32_t seq) {
    // Widened to 64 bits before multiplying, so large caches do not overflow int32_t. With n_seq =
    // 2 and n_ctx = 100, layer 1 and sequence 1 start at row (1 * 2 + 1) * 100 = 300.
    const int64_t first_row = (int64_t{layer} * cache.n_seq + seq) * cache.n_ctx;
    return size_t(first_row) * row_bytes(cache_tensor, g);
}

// The first n_rows rows of `sequences` consecutive sequences from `seq` on,
// as [head_dim, n_rows, n_head_kv, sequences]: what the attention reads.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache_tensor, const LmKvCache& cache, const LmBlockGeometry& g,
                         int32_t layer, int32_t seq, int64_t n_rows, int64_t sequences) {
    const size_t row = row_bytes(cache_tensor, g);
    // Memory holds head_dim, then heads, then positions. Giving the position axis the stride of a
    // whole row and the head axis the stride of one head swaps the two without a copy. The view is
    // therefore not contiguous once there are several key/value heads and rows.
    return ggml_view_4d(ctx, cache_tensor, g.head_dim, n_rows, g.n_head_kv, sequences, row,
                        ggml_row_size(cache_tensor->type, g.head_dim), size_t(cache.n_ctx) * row,
                        block_offset(cache_tensor, cache, g, layer, seq));
}

// Every row of the layer's first `sequences` sequences, as
// [kv_width, n_ctx, sequences]: what ggml_set_rows writes into.
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* cache_tensor, const LmKvCache& cache, const LmBlockGeometry& g,
                        int32_t layer, int64_t sequences) {
    const size_t row = row_bytes(cache_tensor, g);
    // The view spans all n_ctx rows and starts at the layer's sequence 0, so row indices count
    // from 0 within each sequence and must stay below n_ctx. They are not rows of the whole cache
    // tensor.
    return ggml_view_3d(ctx, cache_tensor, g.kv_width, cache.n_ctx, sequences, row, size_t(cache.n_ctx) * row,
                        block_offset(cache_tensor, cache, g, layer, 0));
}

// Scatters the new keys and values of T tokens of each of `sequences`
// sequences to the cache rows given (I64 [T, sequences]).
void write_rows(ggml_context* ctx, ggml_cgraph* graph, const LmKvCache& cache, const LmBlockGeometry& g, int32_t layer,
                const Projections& p, ggml_tensor* rows, int64_t T, int64_t sequences) {
    ggml_tensor* keys = ggml_reshape_3d(ctx, p.k, g.kv_width, T, sequences);
    ggml_tensor* values = ggml_reshape_3d(ctx, p.v, g.kv_width, T, sequences);
    // The attention reads the cache through separate views that have no graph edge to these
    // writes. Only the order of expansion puts the writes first, so this must stay ahead of any
    // expansion of the attention's result.
    ggml_build_forward_expand(graph,
                              ggml_set_rows(ctx, cache_rows(ctx, cache.k, cache, g, layer, sequences), keys, rows));
    ggml_build_forward_expand(graph,
                              ggml_set_rows(ctx, cache_rows(ctx, cache.v, cache, g, layer, sequences), values, rows));
}

// Query head j reads key/value head j / (n_head / n_head_kv): the cache heads
// [head_dim, n_kv, n_head_kv], each repeated for its group of query heads, as
// [head_dim, n_kv, n_head].
ggml_tensor* heads_per_query(ggml_context* ctx, ggml_tensor* cache_view, const LmBlockGeometry& g, int64_t n_kv) {
    // The copy makes the strided cache view contiguous, which the reshapes below require.
    ggml_tensor* heads = ggml_cont(ctx, cache_view);
    // With n_head = 8 and n_head_kv = 2 the group is 4: query heads 0 to 3 read cache head 0 and
    // heads 4 to 7 read cache head 1.
    const int64_t group = g.n_head / g.n_head_kv;
    if (group == 1) return heads;
    // The extra axis sits inside the head axis so that the copies of one head end up adjacent (0 0
    // 0 0 1 1 1 1). Repeating along the head axis itself would interleave them (0 1 0 1 ...) and
    // pair queries with the wrong keys.
    heads = ggml_reshape_4d(ctx, heads, g.head_dim, n_kv, 1, g.n_head_kv);
    heads = ggml_repeat_4d(ctx, heads, g.head_dim, n_kv, group, g.n_head_kv);
    return ggml_reshape_3d(ctx, heads, g.head_dim, n_kv, g.n_head);
}

// Attention of q [head_dim, n_head, T, B] over the cache views k and v
// [head_dim, n_kv, n_head_kv, B] under the mask; [q_width, T, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const LmBlockGeometry& g, bool flash) {
    const float scale = g.attention_scale;
    const int64_t T = q->ne[2], B = q->ne[3], n_kv = k->ne[1];
    ggml_tensor* q_by_head = ggml_permute(ctx, q, 0, 2, 1, 3);  // [head_dim, T, n_head, B]
    // The fused operator shares key/value heads among query heads by itself and returns the heads
    // next to head_dim, so neither heads_per_query nor a permute is needed before the reshape.
    if (flash) {
        ggml_tensor* out = ggml_flash_attn_ext(ctx, q_by_head, k, v, mask, scale, 0.0f, 0.0f);  // [hd, n_head, T, B]
        return ggml_reshape_3d(ctx, out, g.q_width, T, B);
    }
    ggml_tensor* keys = heads_per_query(ctx, k, g, n_kv);
    ggml_tensor* values = heads_per_query(ctx, v, g, n_kv);
    ggml_tensor* scores = ggml_mul_mat(ctx, keys, q_by_head);  // [n_kv, T, n_head]
    // The scores are multiplied by scale first, then the mask is added, and the soft-max runs over
    // the n_kv cache rows of each query.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over the innermost dimension of both operands, so n_kv has to come first
    // here. It does not accept a transposed first operand, hence the copy.
    ggml_tensor* values_t = ggml_cont(ctx, ggml_transpose(ctx, values));  // [n_kv, head_dim, n_head]
    ggml_tensor* out = ggml_mul_mat(ctx, values_t, probs);                // [head_dim, T, n_head]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [head_dim, n_head, T]
    // The batch extent is fixed at 1 because heads_per_query drops the sequence axis. This is why
    // the batched builders insist on flash.
    return ggml_reshape_3d(ctx, out, g.q_width, T, 1);
}

// A branch's output as it joins the residual stream.
ggml_tensor* residual_branch(ggml_context* ctx, ggml_tensor* branch, const LmHparams& h) {
    // A scale of exactly 1 adds no node to the graph.
    return h.residual_scale == 1.0f ? branch : ggml_scale(ctx, branch, h.residual_scale);
}

// Output projection and residual, optionally cut to the last token, then
// the feed-forward and its residual. attn has x's token layout.
ggml_tensor* finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const LmBlockWeights& w, const LmHparams& h,
                    int32_t layer, bool last_only) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof(name), "causal_lm.l%d.attn_out", layer);
    ggml_tensor* x1 = name_tensor(ggml_add(ctx, x, residual_branch(ctx, mul_mat_f32(ctx, w.wo, attn), h)), name);
    // The cut comes after the attention, so the cache still receives every token's keys and values
    // while the feed-forward runs on a single column. With T = 5 the view starts 4 columns in. It
    // takes a 2-D slice, which suits the single sequence of block_prefill, the one caller that can
    // ask for it.
    if (last_only) {
        const int64_t T = x1->ne[1];
        x1 = ggml_cont(ctx, ggml_view_2d(ctx, x1, x1->ne[0], 1, x1->nb[1], size_t(T - 1) * x1->nb[1]));
    }
    ggml_tensor* f = rms_norm_times(ctx, x1, w.ffn_norm, h.rms_norm_eps);
    if (w.ffn_scale != nullptr) f = ggml_mul(ctx, f, w.ffn_scale);
    // ggml_swiglu halves the innermost dimension, applies SiLU to the first half and multiplies by
    // the second. The packed matrix must therefore hold the gate rows before the up rows; 2 * n_ff
    // values go in and n_ff come out for the down projection.
    ggml_tensor* y =
        residual_branch(ctx, mul_mat_f32(ctx, w.down, ggml_swiglu(ctx, mul_mat_f32(ctx, w.gate_up, f))), h);
    std::snprintf(name, sizeof(name), "causal_lm.l%d.out", layer);
    return name_tensor(ggml_add(ctx, x1, y), name);
}

// attn [q_width, ...] laid out as the tokens of x.
ggml_tensor* like_input(ggml_context* ctx, ggml_tensor* attn, const ggml_tensor* x) {
    // Only the extents change, not the element order. In a batched step [q_width, 1, B] becomes
    // [q_width, B, 1], which lets the residual addition line up with x [hidden, B].
    return ggml_reshape_3d(ctx, attn, attn->ne[0], x->ne[1], x->ne[2]);
}

// Checked up front because the cache writes are expanded into the graph while the block is being
// built, well before the caller sees a result.
bool graph_given(const char* who, const ggml_cgraph* graph) {
    if (graph != nullptr) return true;
    engine_log(kLogError, "%s: no graph to add the cache writes to", who);
    return false;
}

// Equality is required, since layer offsets are computed from cache.n_seq while the batched views
// span B sequences from sequence 0 on.
bool batch_fits(const char* who, const LmKvCache& cache, int32_t B) {
    if (B == cache.n_seq) return true;
    engine_log(kLogError, "%s: a batch of %d sequences needs a cache of as many, not %d", who, B, cache.n_seq);
    return false;
}

// The upper bound matters because sequences lie back to back: with n_ctx = 100, an n_kv of 101
// would take in row 0 of the next sequence.
bool attended_rows_fit(const char* who, int32_t n_kv, const LmKvCache& cache) {
    if (n_kv >= 1 && n_kv <= cache.n_ctx) return true;
    engine_log(kLogError, "%s: n_kv=%d outside 1 .. %d, the cache's positions", who, n_kv, cache.n_ctx);
    return false;
}

}  // namespace

// Fills rows 0 to T - 1 as one contiguous run, so it needs no row indices and ignores in.rows,
// in.n_kv and in.B. It is the one builder that can address a sequence other than 0 alone, through
// options.seq.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                           const LmHparams& hparams, const LmKvCache& cache, int32_t layer, const LmBlockInputs& in,
                           const LmBlockOptions& options) {
    constexpr const char* kWho = "causal_lm block_prefill";
    const int32_t T = in.T;
    LmBlockGeometry g;
    if (!graph_given(kWho, graph) || !block_fits(kWho, x, T, 1, weights, hparams, &g)) return nullptr;
    if (options.n_seq != cache.n_seq) {
        engine_log(kLogError, "%s: options name %d sequences but the cache holds %d", kWho, options.n_seq, cache.n_seq);
        return nullptr;
    }
    // Uses g.kv_width, so this has to follow block_fits, which is handed g to fill.
    if (!cache_fits(kWho, cache, layer, options.seq, g.kv_width, T) ||
        !input_fits(kWho, "mask", in.mask, GGML_TYPE_F16, {T, T}) ||
        !input_fits(kWho, "positions", in.positions, GGML_TYPE_I32, {T})) {
        return nullptr;
    }
    const Projections p = project(ctx, x, weights, hparams, g, in.positions, T, 1);
    const size_t elements = size_t(T) * size_t(g.kv_width);
    // The projected keys already lie in cache order (element, head, position), so a flat view is
    // enough. With T = 10 and kv_width = 256 it covers 2560 elements from the sequence's row 0.
    ggml_tensor* k_block =
        ggml_view_1d(ctx, cache.k, int64_t(elements), block_offset(cache.k, cache, g, layer, options.seq));
    ggml_tensor* v_block =
        ggml_view_1d(ctx, cache.v, int64_t(elements), block_offset(cache.v, cache, g, layer, options.seq));
    // ggml_cpy converts to the cache's type when that is F16. Both copies are expanded before the
    // attention below is built on the same memory.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, p.k, k_block));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, p.v, v_block));
    ggml_tensor* attn =
        attend(ctx, p.q, cache_heads(ctx, cache.k, cache, g, layer, options.seq, T, 1),
               cache_heads(ctx, cache.v, cache, g, layer, options.seq, T, 1), in.mask, g, options.flash != 0);
    return finish(ctx, x, like_input(ctx, attn, x), weights, hparams, layer, options.last_only != 0);
}

// T new tokens are scattered to in.rows while the attention covers n_kv rows, so the two extents
// are independent. A new token sees itself only if its row is below n_kv and the mask leaves that
// row visible. It works on sequence 0.
ggml_tensor* block_prefill_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                                 const LmHparams& hparams, const LmKvCache& cache, int32_t layer,
                                 const LmBlockInputs& in, bool flash) {
    constexpr const char* kWho = "causal_lm block_prefill_chunk";
    const int32_t T = in.T, n_kv = in.n_kv;
    LmBlockGeometry g;
    if (!graph_given(kWho, graph) || !block_fits(kWho, x, T, 1, weights, hparams, &g) ||
        !cache_fits(kWho, cache, layer, 0, g.kv_width, n_kv) || !attended_rows_fit(kWho, n_kv, cache) ||
        !input_fits(kWho, "mask", in.mask, GGML_TYPE_F16, {n_kv, T}) ||
        !input_fits(kWho, "positions", in.positions, GGML_TYPE_I32, {T}) ||
        !input_fits(kWho, "rows", in.rows, GGML_TYPE_I64, {T})) {
        return nullptr;
    }
    const Projections p = project(ctx, x, weights, hparams, g, in.positions, T, 1);
    write_rows(ctx, graph, cache, g, layer, p, in.rows, T, 1);
    ggml_tensor* attn = attend(ctx, p.q, cache_heads(ctx, cache.k, cache, g, layer, 0, n_kv, 1),
                               cache_heads(ctx, cache.v, cache, g, layer, 0, n_kv, 1), in.mask, g, flash);
    return finish(ctx, x, like_input(ctx, attn, x), weights, hparams, layer, false);
}

// The chunk path with one token. Position and row arrive as tensor data, so the graph's shape
// depends on n_kv and not on where the token stands in the sequence.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                        const LmHparams& hparams, const LmKvCache& cache, int32_t layer, const LmBlockInputs& in,
                        bool flash) {
    constexpr const char* kWho = "causal_lm block_step";
    const int32_t n_kv = in.n_kv;
    LmBlockGeometry g;
    if (!graph_given(kWho, graph) || !block_fits(kWho, x, 1, 1, weights, hparams, &g) ||
        !cache_fits(kWho, cache, layer, 0, g.kv_width, n_kv) || !attended_rows_fit(kWho, n_kv, cache) ||
        !input_fits(kWho, "mask", in.mask, GGML_TYPE_F16, {n_kv, 1}) ||
        !input_fits(kWho, "position", in.positions, GGML_TYPE_I32, {1}) ||
        !input_fits(kWho, "row", in.rows, GGML_TYPE_I64, {1})) {
        return nullptr;
    }
    const Projections p = project(ctx, x, weights, hparams, g, in.positions, 1, 1);
    write_rows(ctx, graph, cache, g, layer, p, in.rows, 1, 1);
    ggml_tensor* attn = attend(ctx, p.q, cache_heads(ctx, cache.k, cache, g, layer, 0, n_kv, 1),
                               cache_heads(ctx, cache.v, cache, g, layer, 0, n_kv, 1), in.mask, g, flash);
    return finish(ctx, x, like_input(ctx, attn, x), weights, hparams, layer, false);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                                   const LmHparams& hparams, const LmKvCache& cache, int32_t layer,
                                   const LmBlockInputs& in, bool flash) {
    constexpr const char* kWho = "causal_lm block_prefill_batched";
    // The soft-max path of attend handles a single sequence, so the request is refused before
    // anything is built.
    if (!flash) {
        engine_log(kLogError, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    const int32_t T = in.T, B = in.B;
    ggml_tensor* mask = in.mask;
    LmBlockGeometry g;
    if (!graph_given(kWho, graph) || !block_fits(kWho, x, T, B, weights, hparams, &g) || !batch_fits(kWho, cache, B) ||
        !cache_fits(kWho, cache, layer, 0, g.kv_width, T) ||
        !input_fits(kWho, "positions", in.positions, GGML_TYPE_I32, {T}) ||
        !input_fits(kWho, "rows", in.rows, GGML_TYPE_I64, {T, B})) {
        return nullptr;
    }
    // One mask for all sequences, or one per sequence.
    const bool per_sequence = mask != nullptr && mask->ne[3] > 1;
    // A null mask takes the shared-mask check, and per_sequence tests for null before it reads the
    // extents. With B = 1 both forms have the same extents.
    if (per_sequence ? !input_fits(kWho, "mask", mask, GGML_TYPE_F16, {T, T, 1, B})
                     : !input_fits(kWho, "mask", mask, GGML_TYPE_F16, {T, T})) {
        return nullptr;
    }
    // T columns by B sequences: the T positions apply to each sequence alike.
    const Projections p = project(ctx, x, weights, hparams, g, in.positions, T, B);
    write_rows(ctx, graph, cache, g, layer, p, in.rows, T, B);
    ggml_tensor* attn = attend(ctx, p.q, cache_heads(ctx, cache.k, cache, g, layer, 0, T, B),
                               cache_heads(ctx, cache.v, cache, g, layer, 0, T, B), mask, g, true);
    return finish(ctx, x, attn, weights, hparams, layer, false);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                                const LmHparams& hparams, const LmKvCache& cache, int32_t layer,
                                const LmBlockInputs& in, bool flash) {
    constexpr const char* kWho = "causal_lm block_step_batched";
    if (!flash) {
        engine_log(kLogError, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    const int32_t n_kv = in.n_kv, B = in.B;
    LmBlockGeometry g;
    // x is checked as B tokens of one sequence, matching its [hidden, B] layout, while the mask
    // and rows carry B on their own sequence axis.
    if (!graph_given(kWho, graph) || !block_fits(kWho, x, B, 1, weights, hparams, &g) || !batch_fits(kWho, cache, B) ||
        !cache_fits(kWho, cache, layer, 0, g.kv_width, n_kv) || !attended_rows_fit(kWho, n_kv, cache) ||
        !input_fits(kWho, "mask", in.mask, GGML_TYPE_F16, {n_kv, 1, 1, B}) ||
        !input_fits(kWho, "positions", in.positions, GGML_TYPE_I32, {B}) ||
        !input_fits(kWho, "rows", in.rows, GGML_TYPE_I64, {1, B})) {
        return nullptr;
    }
    // Rotated as B columns of one sequence, so each sequence takes its own position.
    Projections p = project(ctx, x, weights, hparams, g, in.positions, B, 1);
    // Moves B from the token axis to the sequence axis, so that sequence b's query meets only
    // sequence b's cache rows. This must follow the rotation, which needed B as columns. The
    // values need no counterpart, as write_rows reshapes them itself.
    p.q = ggml_reshape_4d(ctx, p.q, g.head_dim, g.n_head, 1, B);
    p.k = ggml_reshape_4d(ctx, p.k, g.head_dim, g.n_head_kv, 1, B);
    write_rows(ctx, graph, cache, g, layer, p, in.rows, 1, B);
    ggml_tensor* attn = attend(ctx, p.q, cache_heads(ctx, cache.k, cache, g, layer, 0, n_kv, B),
                               cache_heads(ctx, cache.v, cache, g, layer, 0, n_kv, B), in.mask, g, true);
    return finish(ctx, x, like_input(ctx, attn, x), weights, hparams, layer, false);
}

}  // namespace auralis
