// The decoder graphs of one clip, made of the shared causal-LM blocks: the
// prefill of the whole ChatML prompt with the audio embeddings in place of
// the placeholders, and the one-token step. The builders only build: the
// caller allocates, uploads, computes and reads back.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/canary_qwen/canary_qwen_hparams.h"
#include "arch/canary_qwen/canary_qwen_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/lm_decoder_graphs.h"

namespace auralis::canary_qwen {

inline constexpr int kPrefillGraphNodes = 16384;

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [T_prompt]: "dec.input_ids"
    ggml_tensor* audio_in = nullptr;   // F32 [hidden, T_audio]: "dec.audio_in", only when T_audio > 0
    ggml_tensor* positions = nullptr;  // I32 [T_prompt]: "dec.positions"
    ggml_tensor* attn_mask = nullptr;  // F16 [T_prompt, T_prompt]: "dec.attn_mask"
    ggml_tensor* logits = nullptr;     // [vocab]: "dec.logits_raw.gen0", the last position's
    ggml_tensor* token_emb = nullptr;  // taps for the debug dumps
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt = 0;
    int32_t T_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

using StepGraph = LmSingleStepGraph;

// The decoder's weights as the shared graphs read them.
LmDecoder decoder_view(const Weights& w, const Hparams& hp);

// The prefill of prefix_len prompt tokens, T_audio audio rows and
// suffix_len prompt tokens. With last_row the last layer keeps only the
// last position after its attention. A record without a graph after one
// line when the lengths or the cache do not fit.
PrefillGraph canary_qwen_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                       int32_t T_prompt, int32_t T_audio, int32_t prefix_len, int32_t suffix_len,
                                       bool flash, bool last_row);

// One step attending to n_kv cache rows; the position comes with the
// inputs, so one graph serves a whole decode. A record without a graph
// after one line when the cache does not fit.
StepGraph canary_qwen_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                 int32_t n_kv, bool flash);

}  // namespace auralis::canary_qwen
