// The decoder graphs of MOSS over the shared causal-LM blocks: the prefill
// of a whole prompt, the prefill of one chunk of a longer prompt after the
// cached positions before it, and the one-token step. The prompt's audio
// enters as token embedding × keep mask + audio dense, so placeholders
// anywhere in the prompt take their audio rows. All end in the tied head.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/moss/moss_model.h"
#include "arch/moss/moss_prompt.h"
#include "family/audio_llm/lm_batched_graphs.h"
#include "family/audio_llm/lm_decoder_graphs.h"

namespace auralis::moss {

struct MossPrefillGraph {
    ggml_tensor* input_ids = nullptr;    // I32 [T]
    ggml_tensor* audio_dense = nullptr;  // F32 [H, T]
    ggml_tensor* keep_mask = nullptr;    // F32 [1, T]
    ggml_tensor* positions = nullptr;    // I32 [T]
    ggml_tensor* kv_idx = nullptr;       // I64 [T], chunks only
    ggml_tensor* attn_mask = nullptr;    // F16 [T, T] or [N, T]
    ggml_tensor* logits = nullptr;       // [V]: "dec.logits_raw", the last position's
    ggml_tensor* token_emb = nullptr;    // taps for the dumps
    ggml_tensor* injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_cgraph* graph = nullptr;
};

LmDecoder moss_lm_decoder(const MossWeights& w, const MossHparams& h);

// The whole prompt of T tokens; with last_only the last layer keeps only the
// last position. A record without graph after one line.
MossPrefillGraph moss_decoder_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h, const LmKvCache& kv,
                                    int32_t T, bool flash, bool last_only);

// T_chunk tokens after n_kv - T_chunk cached ones; logits only when asked.
MossPrefillGraph moss_decoder_chunk_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h,
                                          const LmKvCache& kv, int32_t T_chunk, int32_t n_kv, bool flash,
                                          bool want_logits);

// One step attending to n_kv cache rows.
LmSingleStepGraph moss_step_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h, const LmKvCache& kv,
                                  int32_t n_kv, bool flash);

// The batched forms on the shared builders: the prompts of S clips padded
// to T positions prefilled into a batched cache, and one token of each clip
// per step. Fused attention only; a record without graph after one line.
LmBatchedPrefillGraph moss_prefill_batched_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h,
                                                 const LmKvCache& kv, int32_t T, int32_t T_audio, int32_t S,
                                                 bool flash);
LmBatchedStepGraph moss_step_batched_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h,
                                           const LmKvCache& kv, int32_t n_kv, int32_t S, bool flash);

// The prompt prefilled in chunks of `chunk` tokens; the last chunk's logits
// go to `logits` (V floats).
auralis_status moss_prefill(MossSession& session, const MossModel& model, const std::vector<int32_t>& ids,
                            const MossDecoderInputs& inputs, int32_t chunk, std::vector<float>& logits);

}  // namespace auralis::moss
