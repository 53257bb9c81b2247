/*
 * Builds the ggml graphs of the encoder, the cross keys and values, the decoder pass and the
 * one-token steps; building computes nothing yet. The cross graph takes the encoder's output as an
 * input and writes its projections into the cache, and the decoder and step graphs attend over
 * that cache, so the cross graph has to be computed before them. The decoder and step builders
 * share embed, decoder_layer and head_logits, and differ in the attention callables they hand to
 * the layer. In the decoder and step builders the graph field is set last, which makes it the sign
 * of success.
 */
#include "family/encdec/encdec_graphs.h"

#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/decoder_attention/enc_dec_attention.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// A ggml graph gets its node capacity at creation and cannot grow; going past it aborts. New
// operations in a layer, or a deeper decoder, must still fit these numbers.
constexpr int32_t kCrossKvNodes = 4096;
constexpr int32_t kBatchedCrossKvNodes = 8192;
constexpr int32_t kDecoderNodes = 8192;
constexpr int32_t kBatchedStepNodes = 16384;
constexpr float kNormEpsilon = 1e-5f;

// ggml_norm only centres and scales each column along its first dimension; the learned scale and
// shift are applied here as separate nodes.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    return add_if_present(ctx, ggml_mul(ctx, ggml_norm(ctx, x, kNormEpsilon), weight), bias);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
    return add_if_present(ctx, mul_mat_f32(ctx, weight, x), bias);
}

// Hands back the tensor it was given, so that a call can wrap an expression in the middle of a
// graph.
ggml_tensor* dumped(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// Reaches project_encoder as an untyped pointer. It holds a reference, so the model must outlive
// the encoder build.
struct EncoderState {
    const EncDecModel& model;
};

// After the last block, when the model projects to the decoder width: the
// block output takes the architecture's native name and the projection its
// output name.
ggml_tensor* project_encoder(void* user, ggml_context* ctx, ggml_tensor* x) {
    const EncDecModel& m = static_cast<EncoderState*>(user)->model;
    const EncDecTraits& t = *m.traits;
    // Without a projection the block output goes on as it is, so the encoder's width must already
    // equal the decoder's: the cross graph's input is dec_hidden wide.
    if (m.weights.proj_weight == nullptr) return x;
    if (t.encoder_native_name != nullptr) name_tensor(x, t.encoder_native_name);
    ggml_tensor* y = linear(ctx, m.weights.proj_weight, m.weights.proj_bias, x);
    return dumped(y, t.encoder_output_name);
}

// The head over the final-normed decoder output h [H, n].
ggml_tensor* head_logits(ggml_context* ctx, const EncDecModel& m, ggml_tensor* h) {
    const EncDecWeights& w = m.weights;
    // A model without a head matrix of its own reuses the token embedding [H, V]: multiplied with
    // h [H, n] it gives one score per vocabulary entry, [V, n].
    ggml_tensor* head = w.head_weight != nullptr ? w.head_weight : w.token_embedding;
    return linear(ctx, head, w.head_bias, h);
}

// Token and position rows are added unscaled and then normalised. Positions index rows of a table,
// so the caller must keep them below its row count. The step graphs pass null for `dumps` and so
// mark none of these tensors.
ggml_tensor* embed(ggml_context* ctx, const EncDecModel& m, ggml_tensor* ids, ggml_tensor* positions,
                   DecoderPassGraph* dumps) {
    const EncDecWeights& w = m.weights;
    ggml_tensor* tokens = ggml_get_rows(ctx, w.token_embedding, ids);
    ggml_tensor* pos = ggml_get_rows(ctx, w.position_table, positions);
    ggml_tensor* x = layer_norm(ctx, ggml_add(ctx, tokens, pos), w.embed_norm_weight, w.embed_norm_bias);
    if (dumps != nullptr) {
        dumps->token_emb = dumped(tokens, "dec.token_emb");
        dumps->pos_emb = dumped(pos, "dec.pos_emb");
        dumps->embed_norm = dumped(x, "dec.embed_norm");
    }
    return x;
}

// One decoder layer over x: the self-attention as a prefill or a step writes
// it, the cross-attention over one clip's or a batch's cross cache, the
// feed-forward.
template <class SelfAttention, class CrossAttention>
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const EncDecModel& m, int32_t layer,
                           const SelfAttention& self_attention, const CrossAttention& cross_attention,
                           DecoderLayerParts* parts = nullptr) {
    // Each sub-layer normalises its input and adds its result to the unnormalised x. The order is
    // fixed: the cross-attention sees the self-attention's sum, and the feed-forward sees both.
    const DecoderBlockWeights& w = m.weights.layers[size_t(layer)];
    ggml_tensor* a = self_attention(layer_norm(ctx, x, w.norm_self_weight, w.norm_self_bias), w);
    // An attention that could not be built makes the whole layer null, and the builders then
    // return without setting their graph.
    if (a == nullptr) return nullptr;
    x = ggml_add(ctx, x, a);
    ggml_tensor* c = cross_attention(layer_norm(ctx, x, w.norm_cross_weight, w.norm_cross_bias), w);
    if (c == nullptr) return nullptr;
    x = ggml_add(ctx, x, c);
    ggml_tensor* f = linear(ctx, w.ff_in_weight, w.ff_in_bias, layer_norm(ctx, x, w.norm_ff_weight, w.norm_ff_bias));
    f = linear(ctx, w.ff_out_weight, w.ff_out_bias, m.hp.relu ? ggml_relu(ctx, f) : ggml_silu(ctx, f));
    // The parts are the sub-layer results before they are added to x, so a dump shows what each
    // one contributes and not the running sum.
    if (parts != nullptr) {
        char name[64];
        std::snprintf(name, sizeof(name), "dec.layer.%d.self_attn.out", layer);
        parts->self_attn = dumped(a, name);
        std::snprintf(name, sizeof(name), "dec.layer.%d.cross_attn.out", layer);
        parts->cross_attn = dumped(c, name);
        std::snprintf(name, sizeof(name), "dec.layer.%d.ffn.out", layer);
        parts->ffn = dumped(f, name);
    }
    return ggml_add(ctx, x, f);
}

// The cross-attention of one clip over its T_enc cached frames.
auto clip_cross_attention(ggml_context* ctx, const EncDecModel& m, const EncDecKvCache& cache, int32_t layer,
                          int32_t T_enc, bool flash) {
    // The lambda outlives this call, so the plain arguments are captured by value; capturing them
    // by reference would leave them dangling. The model and the cache are the builder's own
    // arguments and stay alive while the layer is built.
    return [=, &m, &cache](ggml_tensor* normed, const DecoderBlockWeights& w) {
        return cross_attn(ctx, normed, cache, w.cross_attention, {m.hp.dec_n_heads, m.hp.dec_hidden, layer, T_enc},
                          flash);
    };
}

// Where logits are read without an argmax, they become log-probabilities
// when the traits or the hyper-parameters say so.
bool wants_log_softmax(const EncDecModel& m) { return m.traits->log_softmax_always || m.hp.log_softmax; }

}  // namespace

// With 24 blocks, offset 0 gives 12 and offset -1 gives 11. A single block gives 1 / 2 = 0, which
// is the first block, hence -1.
int32_t dumped_mid_block(int32_t blocks, int32_t offset) {
    const int32_t mid = blocks / 2 + offset;
    return mid > 0 && mid < blocks ? mid : -1;
}

std::vector<int32_t> dumped_decoder_layers(int32_t n_layers) {
    std::vector<int32_t> layers;
    // The candidates never descend for a positive count, so comparing with the last entry is
    // enough to drop repeats. 8 layers give 0, 4, 7; 2 layers give 0, 1, 1 and keep 0, 1; 100
    // layers keep 0 and 50, as 99 is over the limit. With no layers nothing passes the range test.
    for (const int32_t l : {0, n_layers / 2, n_layers - 1}) {
        const bool listed = !layers.empty() && layers.back() == l;
        if (l >= 0 && l < n_layers && l < kDumpedDecoderLayers && !listed) layers.push_back(l);
    }
    return layers;
}

EncDecEncoderGraph build_encdec_encoder(ggml_context* ctx, const EncDecModel& model, int32_t n_frames,
                                        int32_t attention_type) {
    EncDecEncoderGraph g;
    const FastConformerConfig& config = model.hp.encoder;
    const char* tag = model.traits->name;
    // A null context or a frame count of zero or less skips this geometry test and is left to the
    // encoder builder, whose result is tested through usable() below.
    if (ctx != nullptr && n_frames > 0 && (config.subsampling_factor != 8 || config.num_mels != 128)) {
        engine_log(kLogError,
                   "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", tag,
                   config.subsampling_factor, config.num_mels);
        return g;
    }
    // The state, the flags and the extension are locals passed by address. They are valid only
    // until this function returns, so the hook has to be called while the graph is being built,
    // not later.
    EncoderState state{model};
    const ConformerConvFlags flags = model.traits->conv_flags(model.backend_name.c_str());
    EncoderExtension extension;
    extension.after_blocks = project_encoder;
    extension.user = &state;
    extension.conv_flags = &flags;
    g.encoder = build_fastconformer_encoder(ctx, model.weights, config, n_frames, attention_type,
                                            model.backend_name.c_str(), 1, false, &extension);
    // Leaving here keeps `output` null, so usable() is false for the caller as well.
    if (!g.encoder.usable()) return g;
    g.output = g.encoder.output;
    // A result above 0 is also below the number of block outputs, which makes the index valid;
    // otherwise mid_block keeps its -1.
    const int32_t mid = dumped_mid_block(int32_t(g.encoder.block_outputs.size()), model.traits->mid_block_offset);
    if (mid > 0) {
        g.mid_block = mid;
        g.mid_block_out = g.encoder.block_outputs[size_t(mid)];
        dump_mark_output(g.mid_block_out);
    }
    return g;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const EncDecModel& model, const EncDecKvCache& cache, int32_t T,
                                  int32_t B) {
    CrossKvGraph g;
    const char* tag = model.traits->name;
    const EncDecHparams& hp = model.hp;
    if (ctx == nullptr || T <= 0 || B <= 0) {
        engine_log(kLogError, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", tag, static_cast<void*>(ctx), T);
        return g;
    }
    // Computed in 64 bits, since frames times clips times width can exceed 32 bits on long
    // batches.
    const int64_t h = hp.dec_hidden, rows = int64_t(T) * B;
    const int64_t layer_elements = rows * h;
    // Both tensors must have one type because a single element size serves the offsets of both.
    // The size test covers all layers: a width of 1024 with 100 frames, 2 clips and 8 layers needs
    // 204800 * 8 = 1638400 elements in each tensor.
    if (cache.cross_k == nullptr || cache.cross_v == nullptr || cache.cross_k->type != cache.cross_v->type ||
        ggml_nelements(cache.cross_k) < layer_elements * hp.dec_n_layers ||
        ggml_nelements(cache.cross_v) < layer_elements * hp.dec_n_layers) {
        engine_log(kLogError, "%s cross_kv: the cache does not hold %d layers of %d x %d encoder frames", tag,
                   hp.dec_n_layers, B, T);
        return g;
    }
    g.encoder_out = named_input(ctx, "dec.encoder_out", h, T, B, 1);
    g.graph = ggml_new_graph_custom(ctx, B > 1 ? kBatchedCrossKvNodes : kCrossKvNodes, false);
    if (g.encoder_out == nullptr || g.graph == nullptr) {
        engine_log(kLogError, "%s cross_kv: ggml_new_graph_custom failed", tag);
        // The graph may have been created although the input failed; clearing it keeps a null
        // graph as the one sign of refusal.
        g.graph = nullptr;
        return g;
    }
    const size_t es = ggml_element_size(cache.cross_k);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderBlockWeights& w = model.weights.layers[size_t(l)];
        // Layers lie one after another, and within a layer the clips follow each other T frames
        // apart. With width 1024, T = 100, B = 2 and F16, a layer takes 204800 * 2 = 409600 bytes,
        // so layer 3 starts at byte 1228800. T and B both enter the offsets, so whoever reads the
        // cache must use the same two values.
        const size_t offset = size_t(l) * size_t(layer_elements) * es;
        ggml_tensor* k = linear(ctx, w.cross_attention.k_w, w.cross_attention.k_b, g.encoder_out);
        ggml_tensor* v = linear(ctx, w.cross_attention.v_w, w.cross_attention.v_b, g.encoder_out);
        ggml_tensor* k_view = ggml_view_3d(ctx, cache.cross_k, h, T, B, h * es, h * T * es, offset);
        ggml_tensor* v_view = ggml_view_3d(ctx, cache.cross_v, h, T, B, h * es, h * T * es, offset);
        // No later node reads these copies, so each must be expanded into the graph explicitly or
        // it would never run. The copy also converts the projection to the cache's element type.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, k_view));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, v_view));
    }
    return g;
}

DecoderPassGraph build_decoder_graph_kv(ggml_context* ctx, const EncDecModel& model, const EncDecKvCache& cache,
                                        int32_t n_tokens, int32_t n_past, int32_t T_enc, bool argmax, bool flash) {
    DecoderPassGraph g;
    const char* tag = model.traits->name;
    const EncDecHparams& hp = model.hp;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0) {
        engine_log(kLogError, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", tag,
                   static_cast<void*>(ctx), n_tokens, T_enc);
        return g;
    }
    // The sum is taken in 64 bits so that it cannot wrap. Filling the cache exactly is allowed:
    // with n_ctx = 448 and n_past = 440, 8 tokens fit and 9 are refused.
    if (n_past < 0 || int64_t(n_past) + n_tokens > cache.n_ctx) {
        engine_log(kLogError, "%s decoder_kv: positions %d .. %lld do not fit the cache's %d", tag, n_past,
                   static_cast<long long>(int64_t(n_past) + n_tokens - 1), cache.n_ctx);
        return g;
    }
    g.token_ids = typed_input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
    g.pos_ids = typed_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
    ggml_tensor* x = embed(ctx, model, g.token_ids, g.pos_ids, &g);
    // A single token may look at every position up to its own, so it needs no mask and this stays
    // null. For several tokens the caller fills an F32 mask, and one F16 cast of it is shared by
    // all layers.
    ggml_tensor* mask = nullptr;
    if (n_tokens > 1) {
        g.causal_mask = named_input(ctx, "dec.causal_mask", int64_t(n_past) + n_tokens, n_tokens, 1, 1);
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    // Created before the layers because the self-attention builder is handed the graph along with
    // the cache.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s decoder_kv: ggml_new_graph_custom failed", tag);
        return g;
    }
    const std::vector<int32_t> part_layers =
        model.traits->layer_part_dumps ? dumped_decoder_layers(hp.dec_n_layers) : std::vector<int32_t>{};
    g.layer_parts.reserve(part_layers.size());
    size_t next_part = 0;
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        DecoderLayerParts* parts = nullptr;
        // The list ascends, so one cursor walks it beside the layers. The pointer into the vector
        // is taken after the push and used only within this iteration.
        if (next_part < part_layers.size() && part_layers[next_part] == l) {
            g.layer_parts.push_back({l, nullptr, nullptr, nullptr});
            parts = &g.layer_parts.back();
            ++next_part;
        }
        auto prefill = [&](ggml_tensor* normed, const DecoderBlockWeights& w) {
            return self_attn_prefill(ctx, graph, normed, cache, mask, w.self_attention,
                                     {hp.dec_n_heads, hp.dec_hidden, l, 0}, {n_past, n_tokens}, flash);
        };
        x = decoder_layer(ctx, x, model, l, prefill, clip_cross_attention(ctx, model, cache, l, T_enc, flash), parts);
        // The input fields are already set at this point, so a caller must test `graph`, not the
        // inputs, to learn whether the build succeeded.
        if (x == nullptr) return g;
        // A model dumps either sub-layer parts or whole layer outputs. Layers past the array's
        // size still get a name, but no slot.
        if (!model.traits->layer_part_dumps) {
            char name[32];
            std::snprintf(name, sizeof(name), "dec.block.%d.out", l);
            dumped(x, name);
            if (l < kDumpedDecoderLayers) g.layer_out[size_t(l)] = x;
        }
    }
    g.before_head = dumped(layer_norm(ctx, x, model.weights.final_norm_weight, model.weights.final_norm_bias),
                           "dec.out_before_head");
    g.logits_raw = dumped(head_logits(ctx, model, g.before_head), "dec.logits_raw");
    // Marked as output so that the allocator does not reuse its memory before the caller has read
    // it.
    ggml_set_output(g.logits_raw);
    g.logits = g.logits_raw;
    // The softmax and its logarithm keep the order of the scores, so they are left out when just
    // the best token is wanted. Then, or when the model asks for no log-probabilities, `logits`
    // and `logits_raw` are the same tensor.
    if (!argmax && wants_log_softmax(model)) g.logits = ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw));
    dumped(g.logits, "dec.logits");
    ggml_set_output(g.logits);
    ggml_tensor* last = g.logits;
    if (argmax) {
        // Only the last position predicts the next token. For 5 tokens the view starts at row 4,
        // that is 4 * nb[1] bytes in, and ggml_cont copies that row into a tensor of its own
        // before the argmax.
        if (n_tokens > 1) {
            last = ggml_cont(ctx, ggml_view_1d(ctx, g.logits, g.logits->ne[0], size_t(n_tokens - 1) * g.logits->nb[1]));
        }
        g.argmax = name_tensor(ggml_argmax(ctx, last), "dec.argmax");
        ggml_set_output(g.argmax);
        last = g.argmax;
    }
    ggml_build_forward_expand(graph, last);
    if (last != g.logits) ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

// The shapes do not depend on the step: the written row comes in through kv_idx, and the mask
// always spans max_n_kv rows. The caller must therefore mask out the rows not yet written, or the
// token would attend to leftovers in the cache.
StepGraph build_step_graph(ggml_context* ctx, const EncDecModel& model, const EncDecKvCache& cache, int32_t max_n_kv,
                           int32_t T_enc, bool flash) {
    StepGraph g;
    g.max_n_kv = max_n_kv;
    const char* tag = model.traits->name;
    const EncDecHparams& hp = model.hp;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
        engine_log(kLogError, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", tag, max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        engine_log(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", tag, max_n_kv, cache.n_ctx);
        return g;
    }
    g.token_id = typed_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    g.pos_id = typed_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // Declared F16 and used without a cast, unlike the decoder pass's mask, so the caller has to
    // write half floats.
    g.mask = typed_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s step: ggml_new_graph_custom failed", tag);
        return g;
    }
    ggml_tensor* x = embed(ctx, model, g.token_id, g.pos_id, nullptr);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        auto step = [&](ggml_tensor* normed, const DecoderBlockWeights& w) {
            return self_attn_step(ctx, graph, normed, cache, g.mask, g.kv_idx, w.self_attention,
                                  {hp.dec_n_heads, hp.dec_hidden, l, max_n_kv}, flash);
        };
        x = decoder_layer(ctx, x, model, l, step, clip_cross_attention(ctx, model, cache, l, T_enc, flash));
        if (x == nullptr) return g;
    }
    ggml_tensor* h = layer_norm(ctx, x, model.weights.final_norm_weight, model.weights.final_norm_bias);
    // The argmax is taken on the raw scores, as a log-softmax would not change the winner, and
    // reading back a step costs one I32 instead of a whole vocabulary row.
    g.argmax = name_tensor(ggml_argmax(ctx, head_logits(ctx, model, h)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    g.graph = graph;
    return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const EncDecModel& model, const EncDecKvCache& cache,
                                          int32_t n_kv, int32_t T_max, int32_t B, bool flash) {
    BatchedStepGraph g;
    g.n_kv = n_kv;
    g.batch = B;
    const char* tag = model.traits->name;
    const EncDecHparams& hp = model.hp;
    if (ctx == nullptr || n_kv <= 0 || T_max <= 0 || B <= 0) {
        engine_log(kLogError, "%s step(batched): invalid arg (n_kv=%d, T_max=%d, B=%d)", tag, n_kv, T_max, B);
        return g;
    }
    // The batched attention builders below take no flash switch, so a caller that asked for the
    // unfused path is turned away here.
    if (!flash) {
        engine_log(kLogError, "%s step(batched): requires flash path", tag);
        return g;
    }
    if (n_kv > cache.n_ctx) {
        engine_log(kLogError, "%s step(batched): n_kv=%d exceeds kv_cache.n_ctx=%d", tag, n_kv, cache.n_ctx);
        return g;
    }
    g.token_ids = typed_input(ctx, GGML_TYPE_I32, "step.token_ids", B);
    g.pos_ids = typed_input(ctx, GGML_TYPE_I32, "step.pos_ids", B);
    // Each sequence has its own row and position, so clips whose transcripts differ in length can
    // advance in the same compute.
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, B);
    g.self_mask = typed_input(ctx, GGML_TYPE_F16, "step.self_mask", n_kv, 1, 1, B);
    g.cross_mask = typed_input(ctx, GGML_TYPE_F16, "step.cross_mask", T_max, 1, 1, B);
    // Set once for all the steps a graph computes: the allocator must not
    // lend its memory to later nodes.
    if (g.cross_mask != nullptr) ggml_set_output(g.cross_mask);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s step(batched): ggml_new_graph_custom failed", tag);
        return g;
    }
    ggml_tensor* x = embed(ctx, model, g.token_ids, g.pos_ids, nullptr);
    // The input is [1, B] while the attention is given a flat list of B rows; one reshape serves
    // all layers.
    ggml_tensor* rows = ggml_reshape_1d(ctx, g.kv_idx, B);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        auto self_step = [&](ggml_tensor* normed, const DecoderBlockWeights& w) {
            return self_attn_step_batched(ctx, graph, normed, cache, g.self_mask, rows, w.self_attention,
                                          {hp.dec_n_heads, hp.dec_hidden, l, n_kv}, B);
        };
        // T_max is the padded frame count shared by the batch, and the cross mask is what hides a
        // shorter clip's padding.
        auto cross = [&](ggml_tensor* normed, const DecoderBlockWeights& w) {
            return cross_attn_batched(ctx, normed, cache, g.cross_mask, w.cross_attention,
                                      {hp.dec_n_heads, hp.dec_hidden, l, T_max}, B);
        };
        x = decoder_layer(ctx, x, model, l, self_step, cross);
        if (x == nullptr) return g;
    }
    ggml_tensor* h = layer_norm(ctx, x, model.weights.final_norm_weight, model.weights.final_norm_bias);
    // The scores are kept as an output next to the argmax, so a caller can read both after one
    // compute. Over [V, B] the argmax yields B ids, one for each sequence.
    g.logits = name_tensor(head_logits(ctx, model, h), "step.logits");
    ggml_set_output(g.logits);
    g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    g.graph = graph;
    return g;
}

}  // namespace auralis
