// The Granite NAR refinement pass: one bidirectional forward pass of a
// Granite-style text model, without a mask or a key/value cache, over the
// audio embeddings followed by slots that hold the first-pass hypothesis
// between filler tokens. Every slot predicts one token; the predictions,
// fillers and repeats dropped, are the final tokens.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/granite_nar/granite_nar_hparams.h"
#include "arch/granite_nar/granite_nar_weights.h"

namespace auralis::granite_nar {

struct GraniteNarTextGraph {
    ggml_tensor* audio_in = nullptr;          // "dec.audio_in" F32 [D, n_audio], already divided by the embedding scale
    ggml_tensor* text_ids = nullptr;          // "dec.text_ids" I32 [S]
    ggml_tensor* positions = nullptr;         // "dec.positions" I32 [n_audio + S]
    ggml_tensor* text_logits = nullptr;       // "dec.text_logits" F32 [vocab, S], only when asked for
    std::vector<ggml_tensor*> argmax_chunks;  // I32 [≤ 256] each, in slot order, when logits are not asked for
    ggml_tensor* flat_embeds = nullptr;       // "dec.flat_embeds" F32 [D, n_audio + S]
    ggml_cgraph* graph = nullptr;
    int32_t n_audio = 0;
    int32_t n_slots = 0;
    int32_t n_tokens = 0;

    bool usable() const { return graph != nullptr && (text_logits != nullptr || !argmax_chunks.empty()); }
};

// S = max(8, 2n + 1) slots for n hypothesis tokens: the filler everywhere
// but slot 2i + 1, which holds token i.
void granite_nar_draft_slots(const std::vector<int32_t>& hypothesis, int32_t filler, std::vector<int32_t>& slots);

// The pass over n_audio embeddings and S slots; with `want_logits` the
// slots' logits, else their best tokens. Without a graph after one line
// when the sizes are not positive.
GraniteNarTextGraph granite_nar_decoder_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                              const GraniteNarHparams& hp, int32_t n_audio, int32_t n_slots, bool flash,
                                              bool want_logits);

// One text block over all N tokens of x [D, N], every token seeing every
// token, with the Granite scales on the scores and the residual branches.
ggml_tensor* granite_nar_text_block(ggml_context* ctx, ggml_tensor* x, const GraniteNarTextBlock& b,
                                    const GraniteNarHparams& hp, int64_t n_tokens, ggml_tensor* positions, bool flash);

// The best token of each slot of host logits [vocab, S] (the first maximum
// wins; 0 below two entries), then granite_nar_collapse.
void granite_nar_slot_argmax(const float* logits, int32_t vocab, int32_t n_slots, int32_t filler,
                             std::vector<int32_t>& tokens);

// Slot predictions without fillers and without a repeat of the slot before.
void granite_nar_collapse(const std::vector<int32_t>& slot_ids, int32_t filler, std::vector<int32_t>& tokens);

}  // namespace auralis::granite_nar
