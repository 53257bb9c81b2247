// The batched twins of the whole-clip encoder and of the decoder prefill and
// step: the batch is an outer dimension, every clip shares the pad prompt,
// and the decoder uses the batched causal-LM blocks and cache, which exist in
// their fused-attention form only. The builders only build.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/voxtral_realtime/voxtral_realtime_hparams.h"
#include "arch/voxtral_realtime/voxtral_realtime_weights.h"
#include "blocks/causal_lm/lm_records.h"

namespace auralis::voxtral_realtime {

struct EncoderBatchedGraph {
    ggml_tensor* mel_in = nullptr;     // F32 [mels, N, B], frame-major: "enc.mel.in.batched"
    ggml_tensor* positions = nullptr;  // I32 [T_enc]: "enc.positions.batched"
    ggml_tensor* mask = nullptr;       // F16 [T_enc, T_enc]: "enc.attn_mask.batched"
    ggml_tensor* out = nullptr;        // F32 [hidden, n_proj, B]: "proj.out.batched"
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
    int32_t n_proj = 0;
    int32_t n_batch = 0;
};

struct PrefillBatchedGraph {
    ggml_tensor* input_ids = nullptr;    // I32 [T, B]: "dec.batched.input_ids"
    ggml_tensor* audio_dense = nullptr;  // F32 [hidden, T * B]: "dec.batched.audio_dense"
    ggml_tensor* positions = nullptr;    // I32 [T]: "dec.batched.positions"
    ggml_tensor* mask = nullptr;         // F16 [T, T]: "dec.batched.mask"
    ggml_tensor* kv_idx = nullptr;       // I64 [T, B]: "dec.batched.kv_idx"
    ggml_tensor* last_idx = nullptr;     // I32 [1, B]: "dec.batched.last_idx"
    ggml_tensor* argmax = nullptr;       // I32 [B]: "dec.batched.argmax"
    ggml_tensor* logits = nullptr;       // F32 [vocab, B]
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t n_batch = 0;
};

struct StepBatchedGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [B]: "step.batched.input_ids"
    ggml_tensor* audio_in = nullptr;   // F32 [hidden, B]: "step.batched.audio_in"
    ggml_tensor* position = nullptr;   // I32 [B]: "step.batched.position"
    ggml_tensor* kv_idx = nullptr;     // I64 [1, B]: "step.batched.kv_idx"
    ggml_tensor* mask = nullptr;       // F16 [n_kv, 1, 1, B]: "step.batched.mask"
    ggml_tensor* argmax = nullptr;     // I32 [B]: "step.batched.argmax"
    ggml_tensor* logits = nullptr;     // F32 [vocab, B]
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    int32_t n_batch = 0;
};

// The encoder of B clips padded to the longest clip's N frames; a record
// without a graph after one line when N <= 4, B <= 0 or no token results.
EncoderBatchedGraph encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                          int32_t n_batch, bool flash);

// The prefill of T shared prompt positions for B clips of a cache made for B
// sequences; refused without flash or with a cache of another shape.
PrefillBatchedGraph prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                          ggml_tensor* scale_all, int32_t T, int32_t n_batch, bool flash);

// One position of each of B clips attending to its first n_kv cache slots.
StepBatchedGraph step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                    ggml_tensor* scale_all, int32_t n_kv, int32_t n_batch, bool flash);

}  // namespace auralis::voxtral_realtime
