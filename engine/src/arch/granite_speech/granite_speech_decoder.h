// The decoder graphs of one Granite clip over the shared causal-LM blocks:
// the prefill of the prompt with the audio embeddings in place of its audio
// slots, and the one-token step. Granite's four multipliers scale the input
// rows (audio rows too), the query-key scores, every branch before its
// residual, and the logits (by 1 / logits_scaling).
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/granite_speech/granite_speech_hparams.h"
#include "arch/granite_speech/granite_speech_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/lm_batched_graphs.h"
#include "family/audio_llm/lm_decoder_graphs.h"

namespace auralis::granite {

// The decoder as the shared graphs read it, multipliers included.
LmDecoder granite_lm_decoder(const GraniteWeights& w, const GraniteHparams& hp);

// The prefill of T prompt tokens: prefix tokens, n_audio audio rows (at
// least one), suffix tokens. Inputs "dec.input_ids", "dec.audio_features",
// "dec.positions", "dec.attn_mask"; the last position's logits
// "dec.logits_raw". A record without a graph after one line.
LmPrefillGraph granite_decoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                     const LmKvCache& kv, int32_t T, int32_t n_audio, int32_t prefix_len,
                                     int32_t suffix_len, bool flash);

// One step over n_kv cache rows. A record without a graph after one line.
LmSingleStepGraph granite_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                     const LmKvCache& kv, int32_t n_kv, bool flash);

// The prefill of S prompts padded to T positions into a batched cache of S
// sequences, the audio rows (at most n_audio_max a clip) put in by a mask.
// Fused attention only; a record without a graph after "granite
// prefill(batched): invalid arg".
LmBatchedPrefillGraph granite_prefill_batched_graph(ggml_context* ctx, const GraniteWeights& w,
                                                    const GraniteHparams& hp, const LmKvCache& kv, int32_t T,
                                                    int32_t n_audio_max, int32_t S, bool flash);

// One token of each of S sequences over n_kv rows of a batched cache; the
// same refusals, "granite step(batched): invalid arg".
LmBatchedStepGraph granite_step_batched_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                              const LmKvCache& kv, int32_t n_kv, int32_t S, bool flash);

}  // namespace auralis::granite
