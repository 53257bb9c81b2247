// The decoder graphs of one clip over the shared causal-LM blocks: the
// single-shot prefill with the audio embeddings in place of the
// placeholders, one chunk of a prompt after cached positions, and the
// one-token step. All end in the model's own output head.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/voxtral/voxtral_hparams.h"
#include "arch/voxtral/voxtral_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/lm_batched_graphs.h"
#include "family/audio_llm/lm_decoder_graphs.h"

namespace auralis::voxtral {

// What the shared graphs read of the decoder.
LmDecoder lm_decoder(const Weights& w, const Hparams& h);

// n_prefix text tokens, T_enc audio rows ("dec.enc_out"), n_suffix text
// tokens; the logits "dec.logits_raw". A record without a graph after one
// line when the parts do not sum to T or the cache is too small.
LmPrefillGraph prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv, int32_t T,
                             int32_t T_enc, int32_t n_prefix, int32_t n_suffix, bool flash, bool last_only);

struct ChunkGraph {
    ggml_tensor* input_ids = nullptr;  // "dec.chunk.input_ids" I32 [T_chunk], only with text positions
    ggml_tensor* enc_out = nullptr;    // "dec.chunk.enc_out" F32 [H, n_audio], only with audio positions
    ggml_tensor* positions = nullptr;  // "dec.chunk.positions" I32 [T_chunk]
    ggml_tensor* kv_idx = nullptr;     // "dec.chunk.kv_idx" I64 [T_chunk]: each position's cache row
    ggml_tensor* attn_mask = nullptr;  // "dec.chunk.attn_mask" F16 [max_n_kv, T_chunk]
    ggml_tensor* logits = nullptr;     // "dec.logits_raw" [V], only when wanted
    ggml_cgraph* graph = nullptr;
    int32_t T_chunk = 0;
    int32_t max_n_kv = 0;
};

// One chunk of T_chunk positions after max_n_kv - T_chunk cached ones:
// n_prefix text tokens, n_audio audio rows, n_suffix text tokens.
ChunkGraph chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv, int32_t T_chunk,
                       int32_t max_n_kv, int32_t n_prefix, int32_t n_audio, int32_t n_suffix, bool flash,
                       bool want_logits);

// One token over max_n_kv cache rows.
LmSingleStepGraph step_graph(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv,
                             int32_t max_n_kv, bool flash);

// The prompts of B sequences padded to T positions into a batched cache of
// B sequences, at most max_audio audio rows each; fused attention only.
LmBatchedPrefillGraph prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv,
                                            int32_t T, int32_t max_audio, int32_t B, bool flash);

// One token of each of B sequences over max_n_kv rows of a batched cache.
LmBatchedStepGraph step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv,
                                      int32_t max_n_kv, int32_t B, bool flash);

}  // namespace auralis::voxtral
