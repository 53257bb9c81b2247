/*
 * Connects the tensors of a loaded model to the records that the block builders read. Each layer
 * is bound and checked by name, type and shape, and the embedding is checked separately because it
 * also serves as the output head. The order of calls matters: bind the layers, collect the gate/up
 * entries, let the packing fill gate_up, and only then convert each layer to LmBlockWeights.
 */
#include "blocks/causal_lm/lm_layer_binding.h"

#include <algorithm>

#include "base/log.h"

namespace auralis {

bool bind_lm_layer(Binder& bind, const char* prefix, int i, const LmLayerShape& shape, LmLayerTensors& b) {
    const int64_t h = shape.hidden, hd = shape.head_dim, ff = shape.intermediate;
    // The projection widths come from the head counts and need not equal hidden: 16 query heads
    // and 8 key/value heads of 64 give 1024 and 512.
    const int64_t q = shape.n_heads * hd, kv = shape.n_kv_heads * hd;
    // The chain stops at the first failure, so later fields keep their previous values. Without
    // qk_norm the two norm fields are left alone; their null default is what tells the block
    // builder to skip those norms.
    const bool bound =
        bind.formatted(b.norm_attn, prefix, i, "norm_attn.weight", kVectorTypes, {h}) &&
        bind.formatted(b.norm_ffn, prefix, i, "norm_ffn.weight", kVectorTypes, {h}) &&
        bind.formatted(b.q, prefix, i, "attn.q.weight", kMatrixTypes, {h, q}) &&
        bind.formatted(b.k, prefix, i, "attn.k.weight", kMatrixTypes, {h, kv}) &&
        bind.formatted(b.v, prefix, i, "attn.v.weight", kMatrixTypes, {h, kv}) &&
        bind.formatted(b.o, prefix, i, "attn.o.weight", kMatrixTypes, {q, h}) &&
        (!shape.qk_norm || (bind.formatted(b.q_norm, prefix, i, "attn.q_norm.weight", kVectorTypes, {hd}) &&
                            bind.formatted(b.k_norm, prefix, i, "attn.k_norm.weight", kVectorTypes, {hd}))) &&
        bind.formatted(b.gate, prefix, i, "ffn.gate.weight", kMatrixTypes, {h, ff}) &&
        bind.formatted(b.up, prefix, i, "ffn.up.weight", kMatrixTypes, {h, ff}) &&
        bind.formatted(b.down, prefix, i, "ffn.down.weight", kMatrixTypes, {ff, h});
    if (!bound) return false;
    // Both matrices end up in one packed tensor, and a ggml tensor has a single type. The pointers
    // may be read only after the check above.
    if (b.gate->type != b.up->type) {
        engine_log(kLogError, "%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)", bind.tag(), i, int(b.gate->type),
                   int(b.up->type));
        return false;
    }
    return true;
}

bool bind_lm_token_embedding(const Binder& bind, const char* name, int64_t hidden, int64_t vocab, ggml_tensor*& slot) {
    ggml_tensor* t = ggml_get_tensor(bind.context(), name);
    if (t == nullptr) {
        engine_log(kLogError, "%s: missing tensor \"%s\"", bind.tag(), name);
        return false;
    }
    if (std::find(kMatrixTypes.begin(), kMatrixTypes.end(), t->type) == kMatrixTypes.end()) {
        engine_log(kLogError, "%s: %s has type %s, which the output head cannot use", bind.tag(), name,
                   ggml_type_name(t->type));
        return false;
    }
    // ggml counts the innermost dimension first, so each token's embedding is one row of hidden
    // elements and the vocabulary is axis 1.
    const int64_t expected[2] = {hidden, vocab};
    for (int axis = 0; axis < 2; ++axis) {
        if (t->ne[axis] != expected[axis]) {
            engine_log(kLogError, "%s: %s ne[%d]=%lld, expected %lld", bind.tag(), name, axis, (long long)t->ne[axis],
                       (long long)expected[axis]);
            return false;
        }
    }
    // ggml sets unused dimensions to 1, so anything else means a tensor of higher rank.
    if (t->ne[2] != 1 || t->ne[3] != 1) {
        engine_log(kLogError, "%s: %s has more than two dimensions", bind.tag(), name);
        return false;
    }
    // Written only after every check has passed; a failure leaves the caller's slot as it was.
    slot = t;
    return true;
}

// The entries hold the addresses of the gate_up fields inside `layers`, so the vector must not be
// resized or destroyed until they have been filled. Call it after binding, since gate and up are
// read here.
std::vector<GateUpEntry> lm_gate_up_entries(std::vector<LmLayerTensors>& layers) {
    std::vector<GateUpEntry> entries;
    entries.reserve(layers.size());
    for (LmLayerTensors& layer : layers) entries.push_back({layer.gate, layer.up, &layer.gate_up});
    return entries;
}

// Call it after packing, because gate_up is copied as it stands and is null before that. ffn_scale
// keeps its null default, which makes the block skip that multiplication.
LmBlockWeights lm_block_weights(const LmLayerTensors& layer) {
    LmBlockWeights b;
    b.attn_norm = layer.norm_attn;
    b.ffn_norm = layer.norm_ffn;
    b.wq = layer.q;
    b.wk = layer.k;
    b.wv = layer.v;
    b.wo = layer.o;
    b.q_norm = layer.q_norm;
    b.k_norm = layer.k_norm;
    b.gate_up = layer.gate_up;
    b.down = layer.down;
    return b;
}

}  // namespace auralis
