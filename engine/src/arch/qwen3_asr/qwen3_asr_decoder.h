// The decoder graphs of one clip, made of the shared causal-LM blocks: the
// prefill of the whole prompt with the audio embeddings in place of the
// placeholders, and the one-token step. Every position carries the same
// value in the three components of the model's multi-axis rotation, so the
// rotation is the ordinary one over the whole head, fed one position per
// token. The builders only build: the caller allocates, uploads, computes
// and reads back.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/qwen3_asr/qwen3_asr_hparams.h"
#include "arch/qwen3_asr/qwen3_asr_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/lm_batched_graphs.h"
#include "family/audio_llm/lm_decoder_graphs.h"

namespace auralis::qwen3_asr {

// The prefill's audio input is "dec.enc_out" [output_dim, T_enc], its
// spliced embeddings "dec.audio_injected", its logits "dec.logits_raw".
using DecoderGraph = LmPrefillGraph;
using StepGraph = LmSingleStepGraph;

// The geometry the shared builders take.
LmHparams lm_hparams(const Hparams& hp);

// The prefill of T tokens: prefix tokens, T_enc placeholders, suffix
// tokens. With last_only the last layer keeps only the last position. A
// record without a graph or logits after one line.
DecoderGraph decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv, int32_t T,
                           int32_t T_enc, int32_t prefix, int32_t suffix, bool flash, bool last_only, int32_t seq,
                           int32_t n_seq);

// One step attending to n_kv cache rows; independent of the position, so
// one graph serves a whole decode. A record without a graph or argmax
// after one line.
StepGraph step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv, int32_t n_kv,
                     bool flash);

// The batched graphs of the shared audio-LLM path over this decoder: the
// prefill of B prompts right-padded to T tokens, the audio rows put in by
// mask, and one step of B sequences of a batched cache. Fused attention
// only. A record without a graph after one line naming what does not fit.
LmBatchedPrefillGraph prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                            int32_t T, int32_t T_enc_max, int32_t B, bool flash);

LmBatchedStepGraph step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                      int32_t n_kv, int32_t B, bool flash);

}  // namespace auralis::qwen3_asr
