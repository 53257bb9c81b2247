// The plain double-precision reference of an audio-LLM decoder as a whole,
// on the weights of a loaded model read back as doubles: the blocks of the
// causal-LM reference over a prompt whose audio rows stand in one run, the
// output norm and the tied head.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "blocks/causal_lm/lm_layer_binding.h"
#include "causal_lm_reference.h"
#include "runtime/tensor_binding.h"

namespace lmref {

// A tensor's values as the model holds them; none for a null tensor.
inline Values values(const ggml_tensor* t) { return tensor_values(t); }

// The decoder's geometry and blocks as the causal-LM reference takes them.
struct Decoder {
    Geometry geometry;
    std::vector<Block> blocks;
    Values embedding, output_norm;
    Values head;  // [hidden, vocab]; empty: the embedding
    double embedding_scale = 1.0;
    double logits_scale = 1.0;
};

// The reference's form of one block bound from a model file.
inline Block block_values(const auralis::LmLayerTensors& w) {
    return {values(w.norm_attn), values(w.norm_ffn), values(w.q),       values(w.k),    values(w.v), values(w.o),
            values(w.q_norm),    values(w.k_norm),   values(w.gate_up), values(w.down), {}};
}

// The logits of every position of a prompt whose rows from `prefix` on are
// the audio rows, [vocab, T].
inline Values prompt_logits(const Decoder& r, const std::vector<int32_t>& ids, const Values& audio, int32_t prefix) {
    const int64_t h = r.geometry.hidden, T = int64_t(ids.size());
    Values x(size_t(T * h));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t i = 0; i < h; ++i) x[size_t(t * h + i)] = r.embedding[size_t(ids[size_t(t)] * h + i)];
    }
    std::copy(audio.begin(), audio.end(), x.begin() + prefix * h);
    x = scaled(x, r.embedding_scale);
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) positions[size_t(t)] = int32_t(t);
    for (const Block& b : r.blocks) {
        Cache cache;
        x = block(b, r.geometry, x, positions, cache);
    }
    const Values& head = r.head.empty() ? r.embedding : r.head;
    return scaled(
        ref::linear(head, nullptr, rms_norm(x, r.output_norm, h, r.geometry.eps), h, int64_t(head.size()) / h),
        r.logits_scale);
}

// The last position's logits of prompt_logits.
inline Values prefill_logits(const Decoder& r, const std::vector<int32_t>& ids, const Values& audio, int32_t prefix) {
    const Values all = prompt_logits(r, ids, audio, prefix);
    const size_t vocab = (r.head.empty() ? r.embedding : r.head).size() / size_t(r.geometry.hidden);
    return Values(all.end() - int64_t(vocab), all.end());
}

}  // namespace lmref
