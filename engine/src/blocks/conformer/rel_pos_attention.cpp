/*
 * Builds the ggml graph of a multi-head attention whose scores are the sum of a content term and a
 * relative position term. The entry function checks weights and tensors, fills one Attention
 * record, projects queries, keys and values, and hands the record to either the windowed or the
 * full path; the path's result then goes through the output projection. Both paths fold the
 * shifted position scores and the additive masks into one term, which becomes the mask of ggml's
 * fused attention or is added to the scores before an explicit softmax. Geometry that does not fit
 * ends in a message and a null result. The separate score shift at the end is not used by these
 * paths, which shift through a strided view instead.
 */
#include "blocks/conformer/rel_pos_attention.h"

#include <cmath>
#include <cstdio>

#include "blocks/conformer/convolutions.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

constexpr const char* kAttentionLogPrefix = "conformer rel_pos_mhsa";

// Geometry messages of this builder go straight to the standard error stream.
void geometry_error(const char* text) { std::fputs(text, stderr); }

// Everything the two paths share, worked out once.
struct Attention {
    int64_t d_model = 0, heads = 0, head_dim = 0;
    // Frames of the queries, of the keys and values, and of x; all three agree when everything
    // comes from x. p_len counts the relative positions, taken from pos_proj or pos_emb.
    int64_t t_q = 0, t_kv = 0, t_x = 0, batch = 0, p_len = 0;
    float scale = 1.0f;
    // Set by where queries, keys and values come from, not by their lengths, so it can be true
    // even when t_q equals t_kv.
    bool rectangular = false;
    ggml_tensor* q = nullptr;  // [d_model, T_q, B]
    ggml_tensor* k = nullptr;  // [d_model, T_kv, B]
    ggml_tensor* v = nullptr;  // [d_model, T_kv, B]
};

bool is_f32_vector(const char* field, const ggml_tensor* tensor, std::initializer_list<int64_t> extents,
                   bool required) {
    const bool shape_ok = required ? check_required(kAttentionLogPrefix, field, tensor, extents)
                                   : check_optional(kAttentionLogPrefix, field, tensor, extents);
    return shape_ok && check_f32(kAttentionLogPrefix, field, tensor);
}

// The five matrices are checked for shape only, so they may be quantised, while the vectors that
// enter additions must be F32. The two position biases are [head_dim, heads] because they are
// added to queries already split into heads.
bool weights_fit(const ConformerLayerWeights& w, int64_t d_model, int64_t head_dim, int64_t heads) {
    return check_required(kAttentionLogPrefix, "attn.linear_q.weight", w.linear_q_weight, {d_model, d_model}) &&
           check_required(kAttentionLogPrefix, "attn.linear_k.weight", w.linear_k_weight, {d_model, d_model}) &&
           check_required(kAttentionLogPrefix, "attn.linear_v.weight", w.linear_v_weight, {d_model, d_model}) &&
           check_required(kAttentionLogPrefix, "attn.linear_out.weight", w.linear_out_weight, {d_model, d_model}) &&
           check_required(kAttentionLogPrefix, "attn.linear_pos.weight", w.linear_pos_weight, {d_model, d_model}) &&
           is_f32_vector("attn.linear_q.bias", w.linear_q_bias, {d_model}, false) &&
           is_f32_vector("attn.linear_k.bias", w.linear_k_bias, {d_model}, false) &&
           is_f32_vector("attn.linear_v.bias", w.linear_v_bias, {d_model}, false) &&
           is_f32_vector("attn.linear_out.bias", w.linear_out_bias, {d_model}, false) &&
           is_f32_vector("attn.pos_bias_u", w.pos_bias_u, {head_dim, heads}, true) &&
           is_f32_vector("attn.pos_bias_v", w.pos_bias_v, {head_dim, heads}, true);
}

// An activation [d_model, frames, batch] in F32.
bool activation_fits(const char* field, const ggml_tensor* tensor, int64_t d_model, int64_t batch) {
    // The frame count is read from the tensor itself, so the shape check pins only d_model and
    // batch; the count is then required to be at least 1.
    return tensor != nullptr && check_required(kAttentionLogPrefix, field, tensor, {d_model, tensor->ne[1], batch}) &&
           tensor->ne[1] >= 1 && check_f32(kAttentionLogPrefix, field, tensor);
}

// An additive mask [t_kv, t_q or 1, heads or 1, batch or 1] that repeats to
// [t_kv, t_q, heads, batch].
bool mask_fits(const char* field, const ggml_tensor* mask, int64_t t_kv, int64_t t_q, int64_t heads, int64_t batch) {
    if (mask == nullptr) return true;
    if (!check_f32(kAttentionLogPrefix, field, mask)) return false;
    // Keys must match exactly, while the other extents need only divide the score extents, which
    // is what ggml_add needs to repeat the mask. With 8 heads, a mask with 1 head plane passes (8
    // % 1 == 0) and one with 3 does not (8 % 3 == 2).
    const bool repeats =
        mask->ne[0] == t_kv && t_q % mask->ne[1] == 0 && heads % mask->ne[2] == 0 && batch % mask->ne[3] == 0;
    if (!repeats) {
        std::fprintf(stderr, "%s: %s of [%lld, %lld, %lld, %lld] does not fit scores of [%lld, %lld, %lld, %lld]\n",
                     kAttentionLogPrefix, field, (long long)mask->ne[0], (long long)mask->ne[1], (long long)mask->ne[2],
                     (long long)mask->ne[3], (long long)t_kv, (long long)t_q, (long long)heads, (long long)batch);
    }
    return repeats;
}

ggml_tensor* project(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
    return add_if_present(ctx, mul_mat_f32(ctx, weight, x), bias);
}

// The type keys and values are cast to for the fused attention of the full
// path; GGML_TYPE_COUNT when they stay as they are, -1 when the setting is not
// a type ggml's fused attention takes.
int fused_kv_type(const ConformerBlockContext& c, const ConformerLayerWeights& w, int64_t head_dim) {
    if (c.kv_type == kKvTypeF32) return GGML_TYPE_COUNT;
    if (c.kv_type == kKvTypeAutomatic) {
        // Automatic follows the key weight: F32 weights leave keys and values uncast, any other
        // weight type selects F16.
        return w.linear_k_weight->type == GGML_TYPE_F32 ? GGML_TYPE_COUNT : GGML_TYPE_F16;
    }
    switch (c.kv_type) {
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
            // A row of head_dim values must fill whole quantisation blocks. Q8_0 has blocks of 32,
            // so a head_dim of 64 passes while 48 leaves the switch and ends in the message below.
            if (head_dim % ggml_blck_size(ggml_type(c.kv_type)) == 0) return c.kv_type;
            break;
        default: break;
    }
    std::fprintf(stderr, "%s: kv_type %d is not a key/value type of the fused attention\n", kAttentionLogPrefix,
                 c.kv_type);
    return -1;
}

// The windowed path's key and value type.
ggml_type window_kv_type(const ConformerBlockContext& c, const ConformerLayerWeights& w) {
    // Unlike fused_kv_type this never fails: a setting other than F16 or automatic, a quantised
    // type included, gives F32. The explicit softmax always works on F32 windows.
    if (!c.flash) return GGML_TYPE_F32;
    if (c.kv_type == kKvTypeF16) return GGML_TYPE_F16;
    if (c.kv_type == kKvTypeAutomatic && w.linear_k_weight->type != GGML_TYPE_F32) return GGML_TYPE_F16;
    return GGML_TYPE_F32;
}

// The view of position scores [row_len, rows, c2, c3] in which row i takes
// `width` scores starting at index rows - 1 - i.
ggml_tensor* shifted_view(ggml_context* ctx, ggml_tensor* scores, int64_t width) {
    // Each row starts one element earlier than the row above, which a stride one element short of
    // the real one achieves without copying. With 3 rows of 5 scores and width 3, row 0 reads
    // indices 2..4, row 1 reads 1..3 and row 2 reads 0..2. A row must therefore hold at least rows
    // - 1 + width scores.
    const int64_t rows = scores->ne[1];
    const size_t element = ggml_element_size(scores);
    // With one row there is nothing to shift, and the shortened stride would be smaller than the
    // row itself when the row holds exactly `width` scores; a stride of `width` elements keeps the
    // view densely packed.
    const size_t row_stride = rows == 1 ? size_t(width) * element : (scores->nb[1] - element);
    return ggml_view_4d(ctx, scores, width, rows, scores->ne[2], scores->ne[3], row_stride, scores->nb[2],
                        scores->nb[3], size_t(rows - 1) * element);
}

ggml_tensor* neg_inf_columns(ggml_context* ctx, int64_t columns, const ggml_tensor* like) {
    // Only the first extent differs from `like`, so the block can be joined to it along dimension
    // 0. Minus infinity gives these keys zero weight after the softmax.
    ggml_tensor* block = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, columns, like->ne[1], like->ne[2], like->ne[3]);
    return ggml_fill_inplace(ctx, block, -INFINITY);
}

// Pads or cuts every row of the position scores [P_len, T_q, H, B] so that
// row i's shifted view covers keys i - left .. i + right and -inf elsewhere.
ggml_tensor* band_rows(ggml_context* ctx, ggml_tensor* pos, int64_t t_q, int64_t left, int64_t right) {
    // Together with the left + right + 1 scores of the band, front and back bring each row to 2 *
    // T_q - 1, the length shifted_view needs for square scores. For T_q = 5, left = 1 and right =
    // 2 the row is 3 + 4 + 2 = 9 long; row 0 then reads indices 4..8, of which 4..6 are real
    // scores for keys 0..2 and the rest -inf.
    const int64_t front = t_q - left - 1, back = t_q - right - 1;
    // A band reaching further than the sequence makes front or back negative, and that many scores
    // are cut instead. With T_q = 3 and left = 4, front is -2, so the two farthest distances go.
    const int64_t drop_front = front < 0 ? -front : 0, drop_back = back < 0 ? -back : 0;
    ggml_tensor* core = pos;
    if (drop_front > 0 || drop_back > 0) {
        core = ggml_view_4d(ctx, pos, pos->ne[0] - drop_front - drop_back, pos->ne[1], pos->ne[2], pos->ne[3],
                            pos->nb[1], pos->nb[2], pos->nb[3], size_t(drop_front) * ggml_element_size(pos));
    }
    if (front > 0) core = ggml_concat(ctx, neg_inf_columns(ctx, front, core), core, 0);
    if (back > 0) core = ggml_concat(ctx, core, neg_inf_columns(ctx, back, core), 0);
    return contiguous(ctx, core);
}

// linear_pos · pos_emb as [head_dim, P_len, H, 1], contiguous.
ggml_tensor* position_heads(ggml_context* ctx, const Attention& a, const ConformerLayerWeights& w,
                            ggml_tensor* pos_emb) {
    // The product [d_model, P_len] is split into heads and permuted so that each head has its own
    // matrix of positions. The last extent stays 1, so ggml_mul_mat repeats the same positions for
    // the whole batch.
    ggml_tensor* p = mul_mat_f32(ctx, w.linear_pos_weight, pos_emb);
    p = ggml_reshape_4d(ctx, p, a.head_dim, a.heads, a.p_len, 1);
    return ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 1, 3));
}

// The fused attention; q [hd, T_q, H, B], k and v [hd, T_kv, H, B], mask F16.
ggml_tensor* fused(ggml_context* ctx, const Attention& a, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                   ggml_tensor* mask, int kv_type) {
    if (kv_type != GGML_TYPE_COUNT) {
        k = ggml_cast(ctx, k, ggml_type(kv_type));
        v = ggml_cast(ctx, v, ggml_type(kv_type));
    }
    return ggml_flash_attn_ext(ctx, q, k, v, mask, a.scale, 0.0f, 0.0f);  // [hd, H, T_q, B]
}

// softmax(scale · (K × Qu + bd)) applied to V, as [hd, H, T_q, B].
ggml_tensor* unfused(ggml_context* ctx, const Attention& a, ggml_tensor* qu, ggml_tensor* k, ggml_tensor* v,
                     ggml_tensor* bd) {
    // No mask is passed to the softmax because bd already contains the masks. The softmax scales
    // the whole sum, so bd must arrive unscaled here, unlike the mask of the fused attention.
    ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, k, qu), bd);  // [T_kv, T_q, H, B]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, a.scale, 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so the values need their frames
    // there; the copy is needed because it does not accept a transposed first operand.
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [T_kv, hd, H, B]
    ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);           // [hd, T_q, H, B]
    return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
}

ggml_tensor* full_attention(ggml_context* ctx, const Attention& a, const ConformerLayerWeights& w,
                            const ConformerBlockContext& c, ggml_tensor* pos_emb) {
    // Rectangular attention takes the explicit softmax even when the fused attention is switched
    // on.
    const bool flash_square = c.flash && !a.rectangular;
    // A negative limit on either side turns the band off, and chunked mode ignores the limits
    // altogether.
    const bool banded = c.att_mode != AttentionMode::kChunked && c.att_left >= 0 && c.att_right >= 0;
    const int64_t left = banded ? c.att_left : 0, right = banded ? c.att_right : 0;
    // Outside chunked mode a chunked_mask in the context is neither checked nor applied. This
    // const pointer serves the checks; the addition further down takes the same tensor from the
    // context.
    const ggml_tensor* chunked = c.att_mode == AttentionMode::kChunked ? c.chunked_mask : nullptr;

    if (banded && (a.t_q != a.t_kv || a.p_len != left + right + 1)) {
        std::fprintf(stderr,
                     "%s: banded attention needs square scores and pos_emb length %lld, got T_q=%lld "
                     "T_kv=%lld pos=%lld\n",
                     kAttentionLogPrefix, (long long)(left + right + 1), (long long)a.t_q, (long long)a.t_kv,
                     (long long)a.p_len);
        return nullptr;
    }
    // Square scores make T_q + T_kv - 1 equal to 2 * T - 1. Rectangular lengths were compared by
    // the caller before this path was entered.
    if (!banded && !a.rectangular && a.p_len != a.t_q + a.t_kv - 1) {
        std::fprintf(stderr, "%s: pos_emb length %lld != 2 * T - 1 = %lld\n", kAttentionLogPrefix, (long long)a.p_len,
                     (long long)(a.t_q + a.t_kv - 1));
        return nullptr;
    }
    if (!mask_fits("chunked_mask", chunked, a.t_kv, a.t_q, a.heads, a.batch) ||
        !mask_fits("pad_mask", c.pad_mask, a.t_kv, a.t_q, a.heads, a.batch)) {
        return nullptr;
    }
    const int kv_type = flash_square ? fused_kv_type(c, w, a.head_dim) : int(GGML_TYPE_COUNT);
    if (kv_type < 0) return nullptr;

    // The biases are added while the layout is still [head_dim, heads, T_q, B], since only there
    // do they repeat over frames and batch; the permutation to per-head matrices follows.
    ggml_tensor* q4 = ggml_reshape_4d(ctx, a.q, a.head_dim, a.heads, a.t_q, a.batch);
    ggml_tensor* qu = ggml_permute(ctx, ggml_add(ctx, q4, w.pos_bias_u), 0, 2, 1, 3);
    ggml_tensor* qv = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q4, w.pos_bias_v), 0, 2, 1, 3));
    ggml_tensor* k4 = ggml_permute(ctx, ggml_reshape_4d(ctx, a.k, a.head_dim, a.heads, a.t_kv, a.batch), 0, 2, 1, 3);
    ggml_tensor* v4 = ggml_permute(ctx, ggml_reshape_4d(ctx, a.v, a.head_dim, a.heads, a.t_kv, a.batch), 0, 2, 1, 3);
    // A given pos_proj already has the layout position_heads would produce and was checked by the
    // caller, so the same projected positions can serve without another product.
    ggml_tensor* p = c.pos_proj != nullptr ? c.pos_proj : position_heads(ctx, a, w, pos_emb);

    // The position scores of all heads in one product; with the fused
    // attention they become its F16 mask.
    ggml_tensor* pos = ggml_mul_mat(ctx, p, qv);  // [P_len, T_q, H, B]
    if (banded) pos = band_rows(ctx, pos, a.t_q, left, right);
    // Key j of query i lands on index T_q - 1 - i + j. For T = 3 the five embeddings run from
    // distance 2 down to -2: query 0 reads indices 2..4, distances 0, -1, -2, and query 2 reads
    // indices 0..2, distances 2, 1, 0.
    ggml_tensor* bd = shifted_view(ctx, pos, a.t_kv);
    if (flash_square) bd = ggml_cont(ctx, bd);
    if (chunked != nullptr) bd = ggml_add(ctx, bd, c.chunked_mask);
    if (c.pad_mask != nullptr) bd = ggml_add(ctx, bd, c.pad_mask);
    ggml_tensor* out = nullptr;
    if (flash_square) {
        // The fused attention adds its mask after scaling the content scores, so the position term
        // is multiplied by the same factor beforehand to give softmax(scale * (content + bd)).
        // Masked entries remain minus infinity through both the scaling and the cast.
        ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, contiguous(ctx, bd), a.scale), GGML_TYPE_F16);
        out = fused(ctx, a, qu, k4, v4, mask, kv_type);
    } else {
        out = unfused(ctx, a, qu, k4, v4, bd);
    }
    return ggml_reshape_3d(ctx, out, a.d_model, a.t_q, a.batch);
}

// Queries [d_model, T, B] plus a head bias, cut into chunks:
// [hd, chunk, H, n * B] with chunk k of sequence b at slice k + n * b.
ggml_tensor* query_chunks(ggml_context* ctx, const Attention& a, ggml_tensor* bias, int64_t chunk, int64_t n,
                          int64_t pad) {
    ggml_tensor* q = ggml_add(ctx, ggml_reshape_4d(ctx, a.q, a.head_dim, a.heads, a.t_x, a.batch), bias);
    // Zero frames are appended on the time axis only, to complete the last chunk. Their outputs
    // are cut off again at the end of windowed_attention.
    if (pad > 0) q = ggml_pad_ext(ctx, q, 0, 0, 0, 0, 0, int(pad), 0, 0);
    // Frames and batch are adjacent dimensions, so a plain reshape makes the cut. With 3 chunks
    // per sequence, chunk 1 of sequence 1 becomes slice 1 + 3 * 1 = 4.
    q = ggml_reshape_4d(ctx, contiguous(ctx, q), a.head_dim, a.heads, chunk, n * a.batch);
    return ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
}

// Key or value windows of `width` frames every `chunk` frames, as
// [width, hd, H, n * B] (window k of sequence b at slice k + n * b).
ggml_tensor* kv_windows(ggml_context* ctx, const Attention& a, ggml_tensor* kv, const ConformerBlockContext& c,
                        int64_t n, int64_t pad, ggml_type type) {
    const int64_t chunk = c.chunk_size, width = c.chunk_window;
    ggml_tensor* t = ggml_reshape_4d(ctx, kv, a.head_dim, a.heads, a.t_x, a.batch);
    if (pad > 0) t = ggml_pad_ext(ctx, t, 0, 0, 0, 0, 0, int(pad), 0, 0);
    t = ggml_cont(ctx, ggml_permute(ctx, t, 1, 2, 0, 3));  // [n*c, hd, H, B]
    // ggml_im2col sees a one-dimensional signal: frames as length, head_dim as channels, and each
    // head of each sequence as a batch entry.
    t = ggml_reshape_3d(ctx, t, n * chunk, a.head_dim, a.heads * a.batch);
    ggml_tensor* shape = ggml_new_tensor_2d(ctx, type, width, a.head_dim);  // only its extents are read
    // The stride is one chunk and the padding chunk_left zero frames at both ends, so window k
    // covers frames k * chunk - chunk_left onwards. With chunk 4, chunk_left 2 and width 8, window
    // 1 holds frames 2..9.
    ggml_tensor* cols = ggml_im2col(ctx, shape, t, int(chunk), 0, c.chunk_left, 0, 1, 0, false, type);
    // cols: [width * hd, OW, H * B]; keep the first n windows.
    ggml_tensor* first = ggml_view_4d(ctx, cols, width * a.head_dim, n, a.heads, a.batch, cols->nb[1], cols->nb[2],
                                      cols->nb[2] * size_t(a.heads), 0);
    // Heads move in front of the windows so that windows and batch become neighbours and can merge
    // into n * B, the slice order query_chunks uses.
    first = ggml_cont(ctx, ggml_permute(ctx, first, 0, 2, 1, 3));  // [w*hd, H, n, B]
    return ggml_reshape_4d(ctx, first, width, a.head_dim, a.heads, n * a.batch);
}

ggml_tensor* windowed_attention(ggml_context* ctx, const Attention& a, const ConformerLayerWeights& w,
                                const ConformerBlockContext& c, ggml_tensor* pos_emb) {
    const int64_t chunk = c.chunk_size, width = c.chunk_window, t = a.t_x;
    // The chunk count is rounded up: T = 10 with chunks of 4 gives n = 3 and pad = 2.
    const int64_t n = (t + chunk - 1) / chunk, pad = n * chunk - t;
    const ggml_tensor* m = c.chunked_mask;
    // The mask is mandatory here, with one slice per chunk and sequence, because nothing else in
    // this path excludes the zero frames that padding brings into the windows.
    const bool mask_ok = m != nullptr && m->ne[0] == width && m->ne[1] == chunk && m->ne[3] == n * a.batch &&
                         a.heads % m->ne[2] == 0 && m->type == GGML_TYPE_F32;
    if (a.rectangular || width < 1 || n < 1 || c.chunk_left < 0 || a.p_len != chunk + width - 1 || !mask_ok ||
        c.pos_proj != nullptr || pos_emb == nullptr) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                     "pos=%lld)\n",
                     (long long)t, (long long)a.batch, (long long)chunk, (long long)width, (long long)n,
                     (long long)a.p_len);
        return nullptr;
    }
    // im2col yields span / chunk + 1 windows and at least n are needed. For n = 3, chunk 4 and
    // chunk_left 2, width 8 gives span 8 and 3 windows, while width 10 gives span 6 and only 2.
    // The negative case is tested apart because integer division rounds towards zero and could
    // still report one window.
    const int64_t span = n * chunk + 2 * int64_t(c.chunk_left) - width;
    if (span < 0 || span / chunk + 1 < n) {
        geometry_error("conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
        return nullptr;
    }
    const ggml_type type = window_kv_type(c, w);
    ggml_tensor* qu = query_chunks(ctx, a, w.pos_bias_u, chunk, n, pad);
    ggml_tensor* qv = query_chunks(ctx, a, w.pos_bias_v, chunk, n, pad);
    ggml_tensor* k_rows = kv_windows(ctx, a, a.k, c, n, pad, type);  // [w, hd, H, n*B]
    ggml_tensor* v_rows = kv_windows(ctx, a, a.v, c, n, pad, type);
    ggml_tensor* keys = ggml_cont(ctx, ggml_permute(ctx, k_rows, 1, 0, 2, 3));  // [hd, w, H, n*B]

    ggml_tensor* p = position_heads(ctx, a, w, pos_emb);
    // Row i of a chunk reads from index chunk - 1 - i. Since the window begins chunk_left frames
    // before the chunk, index 0 stands for distance chunk - 1 + chunk_left, and pos_emb has to
    // start there for scores and keys to line up.
    ggml_tensor* bd = shifted_view(ctx, ggml_mul_mat(ctx, p, qv), width);  // [w, c, H, n*B]
    bd = ggml_add(ctx, bd, c.chunked_mask);

    ggml_tensor* out = nullptr;
    if (c.flash) {
        // The windows come out with frames first, which suits the explicit product below as it is;
        // the fused attention wants head_dim first.
        ggml_tensor* values = ggml_cont(ctx, ggml_permute(ctx, v_rows, 1, 0, 2, 3));
        ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, bd, a.scale), GGML_TYPE_F16);
        out = ggml_flash_attn_ext(ctx, qu, keys, values, mask, a.scale, 0.0f, 0.0f);  // [hd, H, c, n*B]
    } else {
        ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, keys, qu), bd);
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, a.scale, 0.0f);
        out = ggml_mul_mat(ctx, v_rows, probs);  // [hd, c, H, n*B]
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    }
    // The chunks of one sequence lie next to each other in n * B, so the reshape puts them back in
    // time order.
    out = ggml_reshape_3d(ctx, out, a.d_model, n * chunk, a.batch);
    // Drops the outputs of the padding queries, restoring exactly T frames per sequence.
    if (pad > 0) out = ggml_cont(ctx, ggml_view_3d(ctx, out, a.d_model, t, a.batch, out->nb[1], out->nb[2], 0));
    return out;
}

}  // namespace

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                          const ConformerBlockContext& c, ggml_tensor* query_input, ggml_tensor* keys,
                          ggml_tensor* values) {
    Attention a;
    a.d_model = c.d_model;
    a.heads = c.n_heads;
    if (a.heads < 1 || a.d_model < 1 || a.d_model % a.heads != 0) {
        std::fprintf(stderr, "%s: d_model %lld is not a multiple of n_heads %lld\n", kAttentionLogPrefix,
                     (long long)a.d_model, (long long)a.heads);
        return nullptr;
    }
    a.head_dim = a.d_model / a.heads;
    a.scale = 1.0f / std::sqrt(float(a.head_dim));
    if ((keys == nullptr) != (values == nullptr)) {
        std::fprintf(stderr, "%s: keys and values must be given together\n", kAttentionLogPrefix);
        return nullptr;
    }
    const bool given_kv = keys != nullptr;
    // Given keys and values take precedence: query_input is then ignored and the queries come from
    // x.
    ggml_tensor* query_source = (!given_kv && query_input != nullptr) ? query_input : x;
    // The comparison is by pointer, so passing x itself as query_input still counts as square.
    a.rectangular = given_kv || query_source != x;
    // Until here x was only compared, not read; its extents are used from the next line on.
    if (x == nullptr || !weights_fit(w, a.d_model, a.head_dim, a.heads)) return nullptr;
    a.batch = x->ne[2];
    if (!activation_fits("x", x, a.d_model, a.batch) ||
        !activation_fits("query input", query_source, a.d_model, a.batch) ||
        (given_kv && (!activation_fits("keys", keys, a.d_model, a.batch) ||
                      !check_required(kAttentionLogPrefix, "values", values, {a.d_model, keys->ne[1], a.batch}) ||
                      !check_f32(kAttentionLogPrefix, "values", values)))) {
        return nullptr;
    }
    a.t_q = query_source->ne[1];
    a.t_kv = given_kv ? keys->ne[1] : x->ne[1];
    a.t_x = x->ne[1];
    // The windowed form works from pos_emb only, so with a positive chunk_size the checks below
    // require pos_emb whatever pos_proj holds.
    ggml_tensor* pos_proj = c.chunk_size > 0 ? nullptr : c.pos_proj;
    if (pos_proj != nullptr) {
        if (!check_required(kAttentionLogPrefix, "pos_proj", pos_proj, {a.head_dim, pos_proj->ne[1], a.heads}) ||
            !check_f32(kAttentionLogPrefix, "pos_proj", pos_proj) || !ggml_is_contiguous(pos_proj)) {
            return nullptr;
        }
    } else if (pos_emb == nullptr ||
               !check_required(kAttentionLogPrefix, "pos_emb", pos_emb, {a.d_model, pos_emb->ne[1]}) ||
               !check_f32(kAttentionLogPrefix, "pos_emb", pos_emb)) {
        if (pos_emb == nullptr) std::fprintf(stderr, "%s: pos_emb is missing\n", kAttentionLogPrefix);
        return nullptr;
    }
    a.p_len = pos_proj != nullptr ? pos_proj->ne[1] : pos_emb->ne[1];
    // For example, 4 query frames over 12 key frames need 15 positions.
    if (a.rectangular && a.p_len != a.t_q + a.t_kv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     (long long)a.p_len, (long long)(a.t_q + a.t_kv - 1));
        return nullptr;
    }

    a.q = project(ctx, w.linear_q_weight, w.linear_q_bias, query_source);
    // Given keys and values are already projected and biased, so projecting them again would be
    // wrong. They are only made contiguous, which the reshapes into heads require.
    a.k = given_kv ? contiguous(ctx, keys) : project(ctx, w.linear_k_weight, w.linear_k_bias, x);
    a.v = given_kv ? contiguous(ctx, values) : project(ctx, w.linear_v_weight, w.linear_v_bias, x);
    ggml_tensor* out =
        c.chunk_size > 0 ? windowed_attention(ctx, a, w, c, pos_emb) : full_attention(ctx, a, w, c, pos_emb);
    if (out == nullptr) return nullptr;
    return project(ctx, w.linear_out_weight, w.linear_out_bias, out);
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* s) {
    if (s == nullptr || s->type != GGML_TYPE_F32) {
        geometry_error("conformer rel_shift: the scores must be an F32 tensor\n");
        return nullptr;
    }
    const int64_t a = s->ne[0], b = s->ne[1], c = s->ne[2], d = s->ne[3];
    // Take a = 3, b = 2 with rows 1 2 3 and 4 5 6. Padding gives 0 1 2 3 and 0 4 5 6; reread in
    // twos this is 0 1, 2 3, 0 4, 5 6. Without the first pair the rows of three are 2 3 0 and 4 5
    // 6: row 0 moved left by one and the last row stayed.
    ggml_tensor* padded = ggml_pad_ext(ctx, s, 1, 0, 0, 0, 0, 0, 0, 0);  // [a + 1, b, c, d]
    ggml_tensor* reread = ggml_reshape_4d(ctx, padded, b, a + 1, c, d);
    const size_t row = size_t(b) * ggml_element_size(s);
    ggml_tensor* rest = ggml_view_4d(ctx, reread, b, a, c, d, row, reread->nb[2], reread->nb[3], row);
    // Skipping a row leaves a gap between the planes of the view, so it is copied before the
    // reshape, which needs contiguous data.
    return ggml_reshape_4d(ctx, ggml_cont(ctx, rest), a, b, c, d);
}

}  // namespace auralis
