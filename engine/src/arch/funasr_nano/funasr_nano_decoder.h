// The decoder graphs of one clip: the prefill of the prompt with the audio
// embeddings spliced in after the prefix, and the one-token step, both over
// the shared causal-LM blocks with the tied head.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/funasr_nano/funasr_nano_hparams.h"
#include "arch/funasr_nano/funasr_nano_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/lm_batched_graphs.h"
#include "family/audio_llm/lm_decoder_graphs.h"

namespace auralis::funasr_nano {

// The geometry every block takes: the rotary base context is
// max_position_embeddings.
LmHparams funasr_nano_lm_hparams(const FunAsrNanoHparams& hp);

// The prefill of T_prompt tokens: prefix tokens, T_audio audio rows (none
// for 0: the token embeddings alone), suffix tokens. Inputs "dec.input_ids",
// "dec.audio_in", "dec.positions", "dec.attn_mask"; the logits
// "dec.logits_raw.prefill". A record without a graph after one line.
LmPrefillGraph funasr_nano_decoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                         const LmKvCache& kv, int32_t T_prompt, int32_t T_audio, int32_t prefix_len,
                                         int32_t suffix_len, bool flash, bool last_only);

// One step over n_kv cache rows. A record without a graph after one line.
LmSingleStepGraph funasr_nano_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                         const LmKvCache& kv, int32_t n_kv, bool flash);

// The batched graphs: the prefill of S prompts padded to T positions over a
// batched cache of S sequences, the audio rows put in by the keep mask, and
// one token of each of S sequences. Fused attention only.

// A record without a graph after "funasr_nano prefill(batched): invalid
// arg" for what does not fit (flash off among it).
LmBatchedPrefillGraph funasr_nano_prefill_batched_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                        const FunAsrNanoHparams& hp, const LmKvCache& kv, int32_t T,
                                                        int32_t T_audio, int32_t n_seq, bool flash);

// A record without a graph after "funasr_nano step(batched): invalid arg"
// for what does not fit (flash off among it).
LmBatchedStepGraph funasr_nano_step_batched_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                  const FunAsrNanoHparams& hp, const LmKvCache& kv, int32_t n_kv,
                                                  int32_t n_seq, bool flash);

}  // namespace auralis::funasr_nano
