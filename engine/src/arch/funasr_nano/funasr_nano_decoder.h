// The decoder graphs of one clip: the prefill of the prompt with the audio
// embeddings spliced in after the prefix, and the one-token step, both over
// the shared causal-LM blocks with the tied head.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/funasr_nano/funasr_nano_hparams.h"
#include "arch/funasr_nano/funasr_nano_weights.h"
#include "blocks/causal_lm/lm_decoder_graphs.h"
#include "blocks/causal_lm/lm_records.h"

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

// The prefill of S prompts padded to T positions over a batched cache of S
// sequences. The host fills the audio rows and their select: select 1 and
// audio 0 at a text position, select 0 and the embedding at an audio
// position. Fused attention only.
struct BatchedPrefillGraph {
    ggml_tensor* ids = nullptr;           // I32 [T, S]
    ggml_tensor* audio = nullptr;         // F32 [hidden, T * S]
    ggml_tensor* audio_select = nullptr;  // F32 [1, T * S]
    ggml_tensor* positions = nullptr;     // I32 [T], shared
    ggml_tensor* mask = nullptr;          // F16 [T, T], shared
    ggml_tensor* cache_rows = nullptr;    // I64 [T, S]
    ggml_tensor* last = nullptr;          // I32 [1, S]: each prompt's last position
    ggml_tensor* logits = nullptr;        // [vocab, S]
    ggml_tensor* argmax = nullptr;        // I32 [S]
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t T_audio = 0;  // the bound on any prompt's audio rows
    int32_t n_seq = 0;
};

// One token of each of S sequences over a batched cache. Fused attention
// only.
struct BatchedStepGraph {
    ggml_tensor* ids = nullptr;         // I32 [S]
    ggml_tensor* positions = nullptr;   // I32 [S]
    ggml_tensor* cache_rows = nullptr;  // I64 [1, S]
    ggml_tensor* mask = nullptr;        // F16 [n_kv, 1, 1, S]
    ggml_tensor* logits = nullptr;      // [vocab, S]
    ggml_tensor* argmax = nullptr;      // I32 [S]
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    int32_t n_seq = 0;
};

// A record without a graph after "funasr_nano prefill(batched): invalid
// arg" for what does not fit (flash off among it).
BatchedPrefillGraph funasr_nano_prefill_batched_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                      const FunAsrNanoHparams& hp, const LmKvCache& kv, int32_t T,
                                                      int32_t T_audio, int32_t n_seq, bool flash);

// A record without a graph after "funasr_nano step(batched): invalid arg"
// for what does not fit (flash off among it).
BatchedStepGraph funasr_nano_step_batched_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                const FunAsrNanoHparams& hp, const LmKvCache& kv, int32_t n_kv,
                                                int32_t n_seq, bool flash);

}  // namespace auralis::funasr_nano
