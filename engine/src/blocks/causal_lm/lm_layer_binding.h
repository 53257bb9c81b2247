// The catalogue of a Qwen-style decoder as model files store it: one block's
// tensors under "<prefix><i>." with separate gate and up matrices, and the
// token embedding that is also the tied output head. The loaders bind them
// here, pack gate and up afterwards and hand each block to the builders as
// an LmBlockWeights.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "blocks/causal_lm/gate_up_packing.h"
#include "blocks/causal_lm/lm_records.h"
#include "runtime/tensor_binding.h"

namespace auralis {

struct LmLayerShape {
    int64_t hidden = 0;
    int64_t n_heads = 0;
    int64_t n_kv_heads = 0;
    int64_t head_dim = 0;
    int64_t intermediate = 0;
    bool qk_norm = true;  // the blocks carry per-head query and key norms
};

// One block in catalogue order.
struct LmLayerTensors {
    ggml_tensor* norm_attn = nullptr;  // "norm_attn.weight" [hidden] F32
    ggml_tensor* norm_ffn = nullptr;   // "norm_ffn.weight" [hidden] F32
    ggml_tensor* q = nullptr;          // "attn.q.weight" [hidden, n_heads * head_dim]
    ggml_tensor* k = nullptr;          // "attn.k.weight" [hidden, n_kv_heads * head_dim]
    ggml_tensor* v = nullptr;          // "attn.v.weight" [hidden, n_kv_heads * head_dim]
    ggml_tensor* o = nullptr;          // "attn.o.weight" [n_heads * head_dim, hidden]
    ggml_tensor* q_norm = nullptr;     // "attn.q_norm.weight" [head_dim] F32
    ggml_tensor* k_norm = nullptr;     // "attn.k_norm.weight" [head_dim] F32
    ggml_tensor* gate = nullptr;       // "ffn.gate.weight" [hidden, intermediate]
    ggml_tensor* up = nullptr;         // "ffn.up.weight" [hidden, intermediate], the type of gate
    ggml_tensor* down = nullptr;       // "ffn.down.weight" [intermediate, hidden]
    ggml_tensor* gate_up = nullptr;    // [hidden, 2 * intermediate], set by pack_gate_up after the load
};

// Binds block i below `prefix` ("dec.layers."). False after the line of the
// first tensor that does not fit, or "<tag>: ffn gate/up dtype mismatch at
// layer <i> (<gate type> vs <up type>)".
bool bind_lm_layer(Binder& bind, const char* prefix, int i, const LmLayerShape& shape, LmLayerTensors& layer);

// Binds `name` as the embedding and tied head: a matrix type, [hidden,
// vocab] and nothing more. False after "<tag>: missing tensor ...", a line
// naming the type the head cannot use, or "<tag>: <name> ne[i]=..., expected
// ...".
bool bind_lm_token_embedding(const Binder& bind, const char* name, int64_t hidden, int64_t vocab, ggml_tensor*& slot);

// The entries pack_gate_up fills, one per block, into each block's gate_up.
std::vector<GateUpEntry> lm_gate_up_entries(std::vector<LmLayerTensors>& layers);

// The block as the builders take it (no extra feed-forward scale).
LmBlockWeights lm_block_weights(const LmLayerTensors& layer);

}  // namespace auralis
