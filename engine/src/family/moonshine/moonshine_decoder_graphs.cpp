/*
 * Builds ggml graphs that run the decoder against a key/value cache; the caller allocates them,
 * uploads the inputs and computes. A cross graph has to be computed first, because the decoder
 * graphs read its rows from the cache with no graph edge to it. The full graph and the step graphs
 * then embed tokens and pass them through the layers, each writing its self keys and values before
 * attending over the cache, and end in logits, an argmax or both. Every builder checks its
 * arguments and the cache before creating tensors, and leaves the graph pointer null when it
 * refuses.
 */
#include "family/moonshine/moonshine_decoder_graphs.h"

#include <cstdio>
#include <string>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/norms.h"
#include "blocks/decoder_attention/attention_parts.h"
#include "blocks/graph.h"
#include "family/moonshine/moonshine_attention.h"
#include "family/moonshine/moonshine_gated_ffn.h"

namespace auralis {

namespace {

// Capacities are fixed when a graph is created, and ggml aborts on a graph that outgrows its own,
// so more layers or more operations per layer may need larger numbers here.
constexpr int kCrossGraphNodes = 4096;
constexpr int kCrossBatchedGraphNodes = 8192;
constexpr int kDecoderGraphNodes = 8192;
constexpr int kBatchedStepGraphNodes = 16384;

// What every decoder graph builder shares: the geometry, the cache and how
// many sequences and cross frames it reads.
struct Decoder {
    ggml_context* ctx;
    ggml_cgraph* graph;
    // The view and the cache are held by reference, so a Decoder must not outlive the builder call
    // that made it.
    const MoonshineDecoderView& v;
    const MoonshineKvCache& cache;
    MoonshineHeads heads;
    encdec::Heads rows;  // the cache seen as rows of D values, heads side by side
    int64_t batch;       // sequences
    int64_t frames;      // cross frames per sequence
    bool flash;
};

// The head size is an integer quotient, and head_split reshapes D values into whole heads, so
// d_model must be a multiple of n_heads: 288 values in 8 heads give 36 each.
MoonshineHeads decoder_heads(const MoonshineDecoderView& v) {
    return moonshine_heads(v.n_heads, v.d_model / v.n_heads, v.pad_head_dim_to_multiple_of, v.partial_rotary_factor,
                           v.rope_theta);
}

Decoder decoder(ggml_context* ctx, ggml_cgraph* graph, const MoonshineDecoderView& v, const MoonshineKvCache& cache,
                int64_t batch, int64_t frames, bool flash) {
    const MoonshineHeads heads = decoder_heads(v);
    encdec::Heads rows;
    rows.d_model = v.d_model;
    rows.count = heads.count;
    rows.head_dim = heads.head_dim;
    rows.scale = heads.scale;
    return {ctx, graph, v, cache, heads, rows, batch, frames, flash};
}

// The cache was made for `batch` sequences, at least `n_kv` self positions
// and exactly `frames` cross frames of this model's layers and width; a view
// beyond its tensors would stop the process inside the tensor library.
bool cache_fits(const std::string& who, const MoonshineKvCache& cache, const MoonshineDecoderView& v, int64_t batch,
                int64_t n_kv, int64_t frames) {
    // n_ctx may exceed n_kv because self rows are addressed with the cache's own n_ctx as the
    // stride. T_enc has to be equal: cross rows are addressed with the graph's frame count, and
    // another value would reach into the rows of a different layer or clip.
    if (cache.buffer == nullptr || cache.n_seq != batch || cache.n_ctx < n_kv || cache.T_enc != frames) {
        engine_log(kLogError,
                   "%s: the KV cache (n_seq=%d, n_ctx=%d, n_enc=%d) does not fit %lld sequences of %lld positions "
                   "over %lld frames",
                   who.c_str(), cache.n_seq, cache.n_ctx, cache.T_enc, (long long)batch, (long long)n_kv,
                   (long long)frames);
        return false;
    }
    // There is one slot per layer and sequence. With 6 layers and 4 sequences that makes 24, and
    // asking for the last one, index 23, covers those before it.
    const int64_t layers = int64_t(v.n_layers) * batch, d = v.d_model;
    return encdec::cache_holds(who.c_str(), "self keys", cache.self_k, layers - 1, cache.n_ctx, d) &&
           encdec::cache_holds(who.c_str(), "self values", cache.self_v, layers - 1, cache.n_ctx, d) &&
           encdec::cache_holds(who.c_str(), "cross keys", cache.cross_k, layers - 1, cache.T_enc, d) &&
           encdec::cache_holds(who.c_str(), "cross values", cache.cross_v, layers - 1, cache.T_enc, d);
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                   const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    name_tensor(t, name);
    // The flag has ggml's graph allocator place the tensor ahead of the computed nodes, so inputs
    // do not overlap one another when the caller uploads them.
    ggml_set_input(t);
    return t;
}

// W · x viewed [head_dim, heads, columns], rotated by `positions` when given.
ggml_tensor* head_split(const Decoder& d, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* positions) {
    // Columns are the tokens of all sequences in a single dimension, so `positions` needs one
    // entry per column, not one per sequence.
    ggml_tensor* y = ggml_reshape_3d(d.ctx, mul_mat_f32(d.ctx, weight, x), d.heads.head_dim, d.heads.count, x->ne[1]);
    return positions != nullptr ? moonshine_rope(d.ctx, y, positions, d.heads) : y;
}

// [head_dim, heads, tokens * batch] → [head_dim, tokens, heads, batch], contiguous.
ggml_tensor* query_layout(const Decoder& d, ggml_tensor* split, int64_t tokens) {
    // For a step of 4 sequences with 8 heads of 36, [36, 8, 4] becomes [36, 8, 1, 4] and then [36,
    // 1, 8, 4], which keeps the sequences apart during attention.
    ggml_tensor* q = ggml_reshape_4d(d.ctx, split, d.heads.head_dim, d.heads.count, tokens, d.batch);
    return ggml_cont(d.ctx, ggml_permute(d.ctx, q, 0, 2, 1, 3));
}

// A layer owns n_ctx rows for each sequence: with a batch of 4 and n_ctx 194, layer 2 starts at
// row 2 * 4 * 194 = 1552.
int64_t self_first_row(const Decoder& d, int layer) { return int64_t(layer) * d.batch * d.cache.n_ctx; }

// Attention of the queries over the layer's self rows 0 .. n_kv - 1, then
// the output projection.
ggml_tensor* attend_self(const Decoder& d, const MoonshineDecoderBlock& b, int layer, ggml_tensor* q, int64_t n_kv,
                         ggml_tensor* mask) {
    // The rows read include those of the current tokens. Views of the cache have no edge to the
    // writes, so the callers must put the writes into the graph before calling this; otherwise a
    // token could attend to stale rows.
    const int64_t first = self_first_row(d, layer);
    ggml_tensor* k = encdec::cache_heads(d.ctx, d.cache.self_k, d.rows, n_kv, d.batch, first, d.cache.n_ctx);
    ggml_tensor* v = encdec::cache_heads(d.ctx, d.cache.self_v, d.rows, n_kv, d.batch, first, d.cache.n_ctx);
    return mul_mat_f32(d.ctx, b.self_out_w, moonshine_attend(d.ctx, q, k, v, mask, d.heads, d.flash));
}

// n tokens at n_past: keys and values copied into rows n_past .. n_past + n - 1.
ggml_tensor* self_attention_at(const Decoder& d, const MoonshineDecoderBlock& b, int layer, ggml_tensor* h,
                               ggml_tensor* positions, ggml_tensor* mask, int32_t n_past) {
    // All columns go to consecutive rows, which is right for a single sequence only; the full
    // decoder graph passes a batch of 1. With n_past 5 and 3 tokens, layer 0 fills rows 5 to 7 and
    // attends over 8.
    const int64_t n = h->ne[1], first = self_first_row(d, layer) + n_past;
    ggml_tensor* q = query_layout(d, head_split(d, b.self_q_w, h, positions), n);
    // Keys enter the cache already rotated by their own positions, so later tokens use them as
    // they are. Values carry no rotation.
    ggml_tensor* k = ggml_reshape_2d(d.ctx, head_split(d, b.self_k_w, h, positions), d.rows.d_model, n);
    encdec::write_rows(d.ctx, d.graph, d.cache.self_k, k, first);
    encdec::write_rows(d.ctx, d.graph, d.cache.self_v, mul_mat_f32(d.ctx, b.self_v_w, h), first);
    return attend_self(d, b, layer, q, n_past + n, mask);
}

// One token per sequence: its key and value scattered to the row `rows`
// ([1, B] I64) holds, attention over n_kv rows under the mask.
ggml_tensor* self_attention_step(const Decoder& d, const MoonshineDecoderBlock& b, int layer, ggml_tensor* h,
                                 ggml_tensor* positions, ggml_tensor* rows, ggml_tensor* mask, int64_t n_kv) {
    const int64_t D = d.rows.d_model;
    ggml_tensor* q = query_layout(d, head_split(d, b.self_q_w, h, positions), 1);
    ggml_tensor* k = ggml_reshape_3d(d.ctx, head_split(d, b.self_k_w, h, positions), D, 1, d.batch);
    ggml_tensor* v = ggml_reshape_3d(d.ctx, mul_mat_f32(d.ctx, b.self_v_w, h), D, 1, d.batch);
    ggml_tensor* slots = ggml_reshape_2d(d.ctx, rows, 1, d.batch);
    const int64_t first = self_first_row(d, layer);
    // The target row is an input and not part of the graph's shape, which is what lets one built
    // graph serve every step.
    encdec::scatter_rows(d.ctx, d.graph, d.cache.self_k, k, slots, d.cache.n_ctx, first);
    encdec::scatter_rows(d.ctx, d.graph, d.cache.self_v, v, slots, d.cache.n_ctx, first);
    // n_kv is the graph's full capacity, so rows not yet written are read as well and the mask
    // alone hides them. For a token going to row 5 after rows 0 to 4, the mask needs 0 up to row 5
    // and -inf from row 6 on.
    return attend_self(d, b, layer, q, n_kv, mask);
}

ggml_tensor* cross_attention(const Decoder& d, const MoonshineDecoderBlock& b, int layer, ggml_tensor* h,
                             ggml_tensor* mask) {
    // The first row must agree with the offsets project_cross writes at: for 2 clips of 100
    // frames, layer 3 starts at row 600 in both.
    const int64_t tokens = h->ne[1] / d.batch, first = int64_t(layer) * d.batch * d.frames;
    ggml_tensor* q = query_layout(d, head_split(d, b.cross_q_w, h, nullptr), tokens);
    ggml_tensor* k = encdec::cache_heads(d.ctx, d.cache.cross_k, d.rows, d.frames, d.batch, first, d.frames);
    ggml_tensor* v = encdec::cache_heads(d.ctx, d.cache.cross_v, d.rows, d.frames, d.batch, first, d.frames);
    return mul_mat_f32(d.ctx, b.cross_out_w, moonshine_attend(d.ctx, q, k, v, mask, d.heads, d.flash));
}

// The layer around a self-attention of the graph's kind.
template <class SelfAttention>
ggml_tensor* decoder_layer(const Decoder& d, int layer, ggml_tensor* x, ggml_tensor* cross_mask,
                           SelfAttention&& self_attention) {
    const MoonshineDecoderBlock& b = (*d.v.blocks)[size_t(layer)];
    // The self-attention is a callable because the graph kinds differ only in how they place keys
    // and values in the cache. The nullptr stands where a norm bias would go; the blocks have
    // none.
    x = ggml_add(d.ctx, x, self_attention(b, layer_norm_affine(d.ctx, x, b.norm_self_w, nullptr)));
    x = ggml_add(d.ctx, x,
                 cross_attention(d, b, layer, layer_norm_affine(d.ctx, x, b.norm_cross_w, nullptr), cross_mask));
    ggml_tensor* h = layer_norm_affine(d.ctx, x, b.norm_ffn_w, nullptr);
    return ggml_add(d.ctx, x,
                    moonshine_gated_ffn(d.ctx, h, b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b, d.v.ffn_dim));
}

ggml_tensor* head(const Decoder& d, ggml_tensor* x, ggml_tensor** before_head) {
    ggml_tensor* h = layer_norm_affine(d.ctx, x, d.v.final_norm_w, nullptr);
    // The caller gets the states after the final norm, exactly what the head matrix multiplies.
    if (before_head != nullptr) *before_head = h;
    return mul_mat_f32(d.ctx, d.v.head, h);
}

ggml_tensor* keep_for_dump(ggml_tensor* tensor, const char* name, bool keep) {
    name_tensor(tensor, name);
    // An unmarked intermediate may lose its memory to later nodes once it has been consumed, so
    // its values cannot be relied on after the run. The name is set either way.
    if (keep) dump_mark_output(tensor);
    return tensor;
}

// K and V of every layer over the encoder frames `enc` into the cache.
void project_cross(ggml_context* ctx, ggml_cgraph* graph, const MoonshineDecoderView& v, const MoonshineKvCache& cache,
                   ggml_tensor* enc) {
    // Counts all clips with their padding: width 288, 100 frames and 2 clips give 57600 values, so
    // layer 3 starts at element 172800.
    const int64_t values = ggml_nelements(enc);
    for (size_t l = 0; l < v.blocks->size(); ++l) {
        const MoonshineDecoderBlock& b = (*v.blocks)[l];
        const size_t offset = l * size_t(values);
        // An element offset times the element size is a byte offset only for types without blocks,
        // such as F32 and F16, so the cache cannot be of a quantized type here.
        ggml_tensor* k_dst = ggml_view_1d(ctx, cache.cross_k, values, offset * ggml_element_size(cache.cross_k));
        ggml_tensor* v_dst = ggml_view_1d(ctx, cache.cross_v, values, offset * ggml_element_size(cache.cross_v));
        // Nothing in this graph consumes the copies, so each must be added explicitly or it would
        // not be computed. ggml_cpy also converts to the cache's type.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, mul_mat_f32(ctx, b.cross_k_w, enc), k_dst));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, mul_mat_f32(ctx, b.cross_v_w, enc), v_dst));
    }
}

}  // namespace

MoonshineCrossKvGraph moonshine_family_cross_kv_graph(ggml_context* ctx, const MoonshineDecoderView& v,
                                                      const MoonshineKvCache& cache, int32_t T) {
    MoonshineCrossKvGraph g;
    if (ctx == nullptr || T <= 0) {
        engine_log(kLogError, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", v.tag, static_cast<void*>(ctx), T);
        return g;
    }
    // No self row is written here, so 0 positions are asked of the cache.
    if (!cache_fits(std::string(v.tag) + " cross_kv", cache, v, 1, 0, T)) return g;
    ggml_tensor* enc = input(ctx, GGML_TYPE_F32, v.d_model, T, 1, 1, "dec.encoder_out");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s cross_kv: ggml_new_graph_custom failed", v.tag);
        return g;
    }
    project_cross(ctx, graph, v, cache, enc);
    g.encoder_out = enc;
    g.graph = graph;
    return g;
}

bool moonshine_family_cross_kv_batched_graph(MoonshineCrossKvGraph& out, ggml_context* ctx,
                                             const MoonshineDecoderView& v, const MoonshineKvCache& cache,
                                             int32_t T_max, int32_t B) {
    // Reset before the checks, so a refused call does not leave pointers to an earlier graph.
    out = {};
    if (ctx == nullptr || T_max <= 0 || B <= 0) return false;
    if (!cache_fits(std::string(v.tag) + " cross_kv(batched)", cache, v, B, 0, T_max)) return false;
    // Padding frames of shorter clips are projected like real ones; the batched step's cross mask
    // is what hides them later.
    ggml_tensor* enc = input(ctx, GGML_TYPE_F32, v.d_model, T_max, B, 1, "dec.encoder_out");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossBatchedGraphNodes, false);
    if (graph == nullptr) return false;
    project_cross(ctx, graph, v, cache, enc);
    out.encoder_out = enc;
    out.graph = graph;
    return true;
}

MoonshineDecoderGraph moonshine_family_decoder_kv_graph(ggml_context* ctx, const MoonshineDecoderView& v,
                                                        const MoonshineKvCache& cache, int32_t n_tokens, int32_t n_past,
                                                        int32_t T, bool argmax_mode, bool use_flash) {
    MoonshineDecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || T <= 0 || n_past < 0) {
        engine_log(kLogError, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", v.tag,
                   static_cast<void*>(ctx), n_tokens, T);
        return g;
    }
    // The sum is made in 64 bits so that it cannot overflow before the comparison with n_ctx.
    const int64_t n_kv = int64_t(n_past) + n_tokens;
    if (n_kv > cache.n_ctx) {
        engine_log(kLogError, "%s decoder_kv: n_kv=%lld exceeds n_ctx=%d", v.tag, (long long)n_kv, cache.n_ctx);
        return g;
    }
    if (!cache_fits(std::string(v.tag) + " decoder_kv", cache, v, 1, n_kv, T)) return g;
    // Intermediates are kept for the pass that starts at position 0; later passes leave their
    // memory free for reuse.
    const bool keep = n_past == 0;
    g.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    g.pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor* mask = nullptr;
    // A single token may see every row up to its own, so it needs no mask and causal_mask stays
    // null. With n_past 2 and 3 tokens the mask is 5 wide and 3 high, and its first row hides
    // columns 3 and 4.
    if (n_tokens > 1) {
        g.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
        // F16 ends at 65504, so the uploaded -1e9 turns into -inf in the cast.
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    g.token_emb = keep_for_dump(ggml_get_rows(ctx, v.token_embd, g.token_ids), "dec.token_emb", keep);
    // Scaling by 1 changes no value; it gives the sum a tensor and a dump name of its own.
    g.embed_sum = keep_for_dump(ggml_scale(ctx, g.token_emb, 1.0f), "dec.embed_sum", keep);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s decoder_kv: ggml_new_graph_custom failed", v.tag);
        return g;
    }
    const Decoder d = decoder(ctx, graph, v, cache, 1, T, use_flash);
    ggml_tensor* x = g.embed_sum;
    for (int layer = 0; layer < v.n_layers; ++layer) {
        // The cross mask is null because the cache holds exactly the T frames of one clip, with no
        // padding to hide.
        x = decoder_layer(d, layer, x, nullptr, [&](const MoonshineDecoderBlock& b, ggml_tensor* h) {
            return self_attention_at(d, b, layer, h, g.pos_ids, mask, n_past);
        });
        char name[64];
        std::snprintf(name, sizeof(name), "dec.block.%d.out", layer);
        g.block_outs.push_back(keep_for_dump(x, name, keep));
    }
    ggml_tensor* before_head = nullptr;
    g.logits_raw = keep_for_dump(head(d, x, &before_head), "dec.logits_raw", keep);
    g.out_before_head = keep_for_dump(before_head, "dec.out_before_head", keep);
    if (argmax_mode) {
        ggml_tensor* last = g.logits_raw;
        // The next token follows from the last column alone. For 3 tokens the view starts 2 *
        // nb[1] bytes in; for one token the logits are already that column.
        if (n_tokens > 1) {
            last = ggml_view_2d(ctx, g.logits_raw, g.logits_raw->ne[0], 1, g.logits_raw->nb[1],
                                size_t(n_tokens - 1) * g.logits_raw->nb[1]);
        }
        g.result = g.logits_raw;
        // Logits and argmax are both flagged as outputs, since the caller reads them after the run
        // and their memory must not be reused before that.
        ggml_set_output(g.result);
        g.argmax = name_tensor(ggml_argmax(ctx, last), "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(graph, g.result);
        ggml_build_forward_expand(graph, g.argmax);
    } else {
        // A probability that underflows to 0 gives -inf here, so readers of the log-probabilities
        // must accept it.
        g.logits = keep_for_dump(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits", keep);
        g.result = g.logits;
        ggml_set_output(g.result);
        ggml_build_forward_expand(graph, g.result);
    }
    if (keep) {
        // ggml skips tensors the graph already contains, so expanding these ancestors of the
        // result does not compute them twice.
        for (ggml_tensor* t : {g.token_emb, g.embed_sum, g.out_before_head, g.logits_raw}) {
            ggml_build_forward_expand(graph, t);
        }
    }
    // Set last: a return after the inputs were created leaves token_ids filled in, so a caller has
    // to test the graph and not the inputs.
    g.graph = graph;
    return g;
}

MoonshineStepGraph moonshine_family_step_graph(ggml_context* ctx, const MoonshineDecoderView& v,
                                               const MoonshineKvCache& cache, int32_t max_n_kv, int32_t T,
                                               bool use_flash) {
    MoonshineStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T <= 0) {
        engine_log(kLogError, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", v.tag, max_n_kv, T);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        engine_log(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", v.tag, max_n_kv, cache.n_ctx);
        return g;
    }
    if (!cache_fits(std::string(v.tag) + " step", cache, v, 1, max_n_kv, T)) return g;
    g.token_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    // The position drives the rotation and kv_idx picks the cache row. They are separate inputs,
    // and the caller must set both for each token, along with the mask.
    g.pos_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s step: ggml_new_graph_custom failed", v.tag);
        return g;
    }
    const Decoder d = decoder(ctx, graph, v, cache, 1, T, use_flash);
    ggml_tensor* x = ggml_get_rows(ctx, v.token_embd, g.token_id);
    for (int layer = 0; layer < v.n_layers; ++layer) {
        x = decoder_layer(d, layer, x, nullptr, [&](const MoonshineDecoderBlock& b, ggml_tensor* h) {
            return self_attention_step(d, b, layer, h, g.pos_id, g.kv_idx, g.mask, max_n_kv);
        });
    }
    // The logits are not flagged as an output, so a step yields the chosen token and nothing to
    // sample from.
    g.argmax = name_tensor(ggml_argmax(ctx, head(d, x, nullptr)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    g.max_n_kv = max_n_kv;
    g.graph = graph;
    return g;
}

MoonshineBatchedStepGraph moonshine_family_step_batched_graph(ggml_context* ctx, const MoonshineDecoderView& v,
                                                              const MoonshineKvCache& cache, int32_t max_n_kv,
                                                              int32_t T_max, int32_t B, bool use_flash) {
    MoonshineBatchedStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_max <= 0 || B <= 0) return g;
    if (!use_flash) {
        engine_log(kLogError, "%s step(batched): requires flash path", v.tag);
        return g;
    }
    if (!cache_fits(std::string(v.tag) + " step(batched)", cache, v, B, max_n_kv, T_max)) return g;
    g.token_ids = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.token_ids");
    g.pos_ids = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.pos_ids");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, B, 1, 1, "step.kv_idx");
    // Both masks have the sequence in the last dimension, matching the [.., tokens, heads, batch]
    // layout of attention; the 1 in the heads dimension lets one mask serve all heads.
    g.self_mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B, "step.self_mask");
    g.cross_mask = input(ctx, GGML_TYPE_F16, T_max, 1, 1, B, "step.cross_mask");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kBatchedStepGraphNodes, false);
    if (graph == nullptr) return g;
    const Decoder d = decoder(ctx, graph, v, cache, B, T_max, true);
    // The B tokens take the column dimension that the full graph uses for successive tokens of one
    // clip; query_layout splits them by sequence again.
    ggml_tensor* x = ggml_get_rows(ctx, v.token_embd, g.token_ids);  // [D, B]
    for (int layer = 0; layer < v.n_layers; ++layer) {
        x = decoder_layer(d, layer, x, g.cross_mask, [&](const MoonshineDecoderBlock& b, ggml_tensor* h) {
            return self_attention_step(d, b, layer, h, g.pos_ids, g.kv_idx, g.self_mask, max_n_kv);
        });
    }
    // ggml_argmax works per column, so one run gives B tokens, in the order of token_ids.
    g.argmax = name_tensor(ggml_argmax(ctx, head(d, x, nullptr)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    g.max_n_kv = max_n_kv;
    g.B = B;
    g.graph = graph;
    return g;
}

}  // namespace auralis
