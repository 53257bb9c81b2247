// The records of the decoder-only language model shared by the audio-LLM
// architectures: the decoder geometry, one block's weights, the inputs of a
// pass, the options of a whole-prompt prefill and the key-value cache.
//
// Shapes are written innermost first, as ggml counts them; a block's
// activations are [hidden, T] for one sequence and [hidden, T, B] for a batch.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace auralis {

// The geometry every block of one decoder shares.
struct LmHparams {
    int32_t n_head = 0;            // query heads
    int32_t n_head_kv = 0;         // key/value heads; n_head is a multiple of it
    int32_t head_dim = 0;          // dimensions per head (even: the rotation pairs its halves)
    int32_t n_ctx_orig = 0;        // the rotary embedding's original context length
    float rms_norm_eps = 0.0f;     // epsilon of every RMS norm of the block
    float rope_theta = 0.0f;       // rotary frequency base
    float attention_scale = 0.0f;  // multiplies the query-key scores; 0: 1 / sqrt(head_dim)
    float residual_scale = 1.0f;   // multiplies the attention and feed-forward outputs before their residuals
};

// One decoder block's tensors. Fields marked optional may be null.
struct LmBlockWeights {
    ggml_tensor* attn_norm = nullptr;  // [hidden] F32: RMS-norm weight before attention
    ggml_tensor* ffn_norm = nullptr;   // [hidden] F32: RMS-norm weight before the feed-forward
    ggml_tensor* wq = nullptr;         // [hidden, n_head * head_dim]
    ggml_tensor* wk = nullptr;         // [hidden, n_head_kv * head_dim]
    ggml_tensor* wv = nullptr;         // [hidden, n_head_kv * head_dim]
    ggml_tensor* wo = nullptr;         // [n_head * head_dim, hidden]
    ggml_tensor* q_norm = nullptr;     // [head_dim] F32, optional: per-head RMS-norm weight of the queries
    ggml_tensor* k_norm = nullptr;     // [head_dim] F32, optional: per-head RMS-norm weight of the keys
    ggml_tensor* gate_up = nullptr;    // [hidden, 2 * n_ff]: the gate rows first, then the up rows
    ggml_tensor* down = nullptr;       // [n_ff, hidden]
    ggml_tensor* ffn_scale = nullptr;  // [hidden] F32, optional: multiplied into the normalised feed-forward input
};

// What every block of one pass reads besides its activations: the pass's
// graph inputs and their extents. Each builder names the fields it reads.
struct LmBlockInputs {
    ggml_tensor* mask = nullptr;       // F16 additive mask, one column per attended cache row
    ggml_tensor* positions = nullptr;  // I32: each token's rotary position
    ggml_tensor* rows = nullptr;       // I64: the cache row each token writes
    int32_t T = 1;                     // tokens per sequence
    int32_t n_kv = 0;                  // cache rows each token attends to
    int32_t B = 1;                     // sequences of a batched cache
};

// Options of block_prefill.
struct LmBlockOptions {
    uint8_t flash = 1;      // ggml's fused attention, else the soft-max path
    uint8_t last_only = 0;  // keep only the last token after the attention
    int32_t seq = 0;        // the sequence's slot in a batched cache
    int32_t n_seq = 1;      // the cache's sequence count
};

// The self-attention keys and values of every layer. Element i of head h at
// position p of sequence s in layer l sits at
//   (((l * n_seq + s) * n_ctx + p) * n_head_kv + h) * head_dim + i,
// so one cache row (one position of one layer and sequence) holds
// n_head_kv * head_dim elements.
struct LmKvCache {
    ggml_tensor* k = nullptr;                // 1-D, F32 or F16
    ggml_tensor* v = nullptr;                // 1-D, the type of k
    ggml_context* context = nullptr;         // holds the two tensor headers
    ggml_backend_buffer_t buffer = nullptr;  // holds their data
    int32_t n_ctx = 0;                       // positions per layer and sequence
    int32_t n_used = 0;                      // positions written so far: the rows kv_grow keeps
    int32_t n_valid = 0;                     // kept equal to n_used by the architectures; kv_grow carries it over
    int32_t n_seq = 1;                       // sequences (1 for a single-sequence cache)
};

}  // namespace auralis
