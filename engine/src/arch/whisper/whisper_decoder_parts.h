// The pieces every Whisper decoder graph is made of: named inputs, the
// token and position embeddings, the pre-norm decoder block and the stack of
// them, the tied head, and the check that positions fit the learned table.
#pragma once

#include <ggml.h>

#include <cstdio>
#include <vector>

#include "arch/whisper/whisper_weights.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis::whisper {

// A 2-D graph input of the type, named.
inline ggml_tensor* typed_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_input(t);
    return name_tensor(t, name);
}

// One decoder block over x: self-attention, cross-attention, feed-forward,
// each pre-normed and added back. The attentions take (normed input, block,
// layer).
template <class SelfAttention, class CrossAttention>
ggml_tensor* decoder_block(ggml_context* ctx, ggml_tensor* x, const WhisperDecoderBlockWeights& b, int32_t layer,
                           const SelfAttention& self_attention, const CrossAttention& cross_attention) {
    ggml_tensor* a = self_attention(layer_norm_affine(ctx, x, b.norm_self_w, b.norm_self_b), b, layer);
    if (a == nullptr) return nullptr;
    x = ggml_add(ctx, x, a);
    ggml_tensor* c = cross_attention(layer_norm_affine(ctx, x, b.norm_cross_w, b.norm_cross_b), b, layer);
    if (c == nullptr) return nullptr;
    x = ggml_add(ctx, x, c);
    ggml_tensor* h = layer_norm_affine(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    return ggml_add(ctx, x, gelu_feed_forward(ctx, h, b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b));
}

// Every block in order; null when one is refused. With `named` each output
// is "dec.block.<i>.out"; with `recorded` it is also kept for the dumps.
template <class SelfAttention, class CrossAttention>
ggml_tensor* decoder_stack(ggml_context* ctx, ggml_tensor* x, const WhisperWeights& w,
                           const SelfAttention& self_attention, const CrossAttention& cross_attention, bool named,
                           std::vector<ggml_tensor*>* recorded) {
    char name[64];
    for (size_t i = 0; i < w.dec_blocks.size() && x != nullptr; ++i) {
        x = decoder_block(ctx, x, w.dec_blocks[i], int32_t(i), self_attention, cross_attention);
        if (x == nullptr || !named) continue;
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        name_tensor(x, name);
        if (recorded == nullptr) continue;
        dump_mark_output(x);
        recorded->push_back(x);
    }
    return x;
}

// Final norm, then the tied head: [n_vocab, n].
struct Head {
    ggml_tensor* before = nullptr;
    ggml_tensor* logits_raw = nullptr;
};

inline Head tied_head(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x) {
    Head head;
    head.before = layer_norm_affine(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    head.logits_raw = mul_mat_f32(ctx, w.dec_token_embd, head.before);
    return head;
}

// The end of a step graph: the raw logits of x under `name`, marked as the
// graph's output.
inline ggml_tensor* step_logits(ggml_context* ctx, ggml_cgraph* graph, const WhisperWeights& w, ggml_tensor* x,
                                const char* name) {
    ggml_tensor* logits = name_tensor(tied_head(ctx, w, x).logits_raw, name);
    ggml_set_output(logits);
    ggml_build_forward_expand(graph, logits);
    return logits;
}

// Rows the learned positions can feed: a position past the table would end
// the process inside ggml.
inline bool positions_fit(const char* who, const WhisperWeights& w, int64_t positions) {
    if (positions <= w.dec_pos_emb->ne[1]) return true;
    engine_log(kLogError, "%s: %lld positions exceed the %lld learned positions of the decoder", who,
               (long long)positions, (long long)w.dec_pos_emb->ne[1]);
    return false;
}

// Both layers' decoding: the embeddings of the tokens and their positions.
struct Embedding {
    ggml_tensor* tokens = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* sum = nullptr;
};

inline Embedding embed(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* ids, ggml_tensor* positions) {
    Embedding e;
    e.tokens = ggml_get_rows(ctx, w.dec_token_embd, ids);
    e.positions = positions;
    e.sum = ggml_add(ctx, e.tokens, e.positions);
    return e;
}

}  // namespace auralis::whisper
