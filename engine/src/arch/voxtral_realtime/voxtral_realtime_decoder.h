// The decoder graphs of one sequence, made of the shared causal-LM blocks:
// every position's input is its token's embedding plus the audio embedding
// of the same position. The prefill covers positions 0 .. T - 1, the step one
// position and the verification a short run of positions after the cached
// ones; each writes its keys and values to the session's cache. With the
// time conditioning given, row j of `ada.scale_all` is layer j's
// feed-forward norm weight. The builders only build: the caller allocates,
// uploads, computes and reads back.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/voxtral_realtime/voxtral_realtime_hparams.h"
#include "arch/voxtral_realtime/voxtral_realtime_weights.h"
#include "blocks/causal_lm/lm_records.h"

namespace auralis::voxtral_realtime {

inline constexpr int kPrefillGraphNodes = 16384;
inline constexpr int kStepGraphNodes = 8192;

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [T]: "dec.input_ids"
    ggml_tensor* audio_in = nullptr;   // F32 [hidden, T]: "dec.audio_in"
    ggml_tensor* positions = nullptr;  // I32 [T]: "dec.positions"
    ggml_tensor* attn_mask = nullptr;  // F16 [T, T]: "dec.attn_mask"
    ggml_tensor* logits = nullptr;     // [vocab] of the last position, or [vocab, T] with all logits
    ggml_tensor* token_emb = nullptr;  // taps for the debug dumps
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_all = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
};

struct StepGraph {
    ggml_tensor* input_id = nullptr;  // I32 [1]: "step.input_id"
    ggml_tensor* audio_in = nullptr;  // F32 [hidden, 1]: "step.audio_in"
    ggml_tensor* position = nullptr;  // I32 [1]: "step.position"
    ggml_tensor* kv_idx = nullptr;    // I64 [1]: "step.kv_idx", the cache row written
    ggml_tensor* mask = nullptr;      // F16 [n_kv, 1]: "step.mask"
    ggml_tensor* argmax = nullptr;    // I32 [1]: "step.argmax"
    ggml_tensor* logits = nullptr;    // F32 [vocab, 1]: "step.logits"
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

struct VerifyGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [T]: "verify.input_ids"
    ggml_tensor* audio = nullptr;      // F32 [hidden, T]: "verify.audio"
    ggml_tensor* positions = nullptr;  // I32 [T]: "verify.positions"
    ggml_tensor* kv_idx = nullptr;     // I64 [T]: "verify.kv_idx"
    ggml_tensor* mask = nullptr;       // F16 [n_kv, T]: "verify.mask"
    ggml_tensor* argmax = nullptr;     // I32 [T]: "verify.argmax", the prediction after each position
    ggml_tensor* logits = nullptr;     // F32 [vocab, T]: "verify.logits"
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t n_kv = 0;
};

// The block record of layer j, its feed-forward norm from `scale_all` when
// given, and the geometry the shared builders take.
LmBlockWeights lm_block_weights(ggml_context* ctx, const DecoderLayerWeights& w, ggml_tensor* scale_all, int32_t j);
LmHparams lm_hparams(const Hparams& hp);

// The prefill of T positions from 0. With all_logits the logits of every
// position, else the last one's. A record without a graph or logits after
// one line.
PrefillGraph prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                           ggml_tensor* scale_all, int32_t T, bool flash, bool all_logits);

// One position attending to cache rows 0 .. n_kv - 1; one graph serves a
// whole decode.
StepGraph step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                     ggml_tensor* scale_all, int32_t n_kv, bool flash);

// T positions written to the cache rows kv_idx, each attending to rows
// 0 .. n_kv - 1 under its mask row.
VerifyGraph verify_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                         ggml_tensor* scale_all, int32_t T, int32_t n_kv, bool flash);

}  // namespace auralis::voxtral_realtime
