// The key/value caches of a transformer decoder that follows an audio
// encoder: the self cache holds the decoder's own keys and values, one row
// per position; the cross cache holds the encoder output's keys and values,
// one row per encoder frame, computed once per clip. The architectures
// create and fill the caches; the attention builders read them only through
// the four tensors, n_ctx and n_seq, so a caller with a cache record of its
// own can hand in a view of its tensors.
//
// Layout: every cache is a sequence of rows of d_model elements, the heads
// side by side within a row. Row (l * n_seq + b) * n_ctx + p of the self
// cache holds layer l, sequence b, position p; row (l * n_seq + b) * T_enc + t
// of the cross cache holds encoder frame t.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace auralis {

struct EncDecKvCache {
    ggml_tensor* self_k = nullptr;           // 1-D, F32 or F16; the architectures name it "kv_self_k"
    ggml_tensor* self_v = nullptr;           // "kv_self_v"
    ggml_tensor* cross_k = nullptr;          // "kv_cross_k"
    ggml_tensor* cross_v = nullptr;          // "kv_cross_v"
    ggml_context* ctx = nullptr;             // holds the four tensor headers
    ggml_backend_buffer_t buffer = nullptr;  // holds their data; the cache exists exactly when it is set
    int32_t n_ctx = 0;                       // self-cache positions per layer and sequence
    int32_t n_past = 0;                      // positions written so far
    int32_t n_used = 0;                      // kept equal to n_past by the runs
    int32_t T_enc = 0;                       // encoder frames per sequence the cross tensors were sized for
    int32_t n_seq = 1;                       // sequences side by side; 1 for a single run
    bool cross_ready = false;                // the cross tensors hold the current clip's keys and values
};

// Frees the cache's buffer and context and returns it to the empty state:
// no tensors, counters 0, n_seq 1, cross_ready false. n_ctx and T_enc keep
// their values (they mean nothing without a buffer). Calling it on an empty
// cache is harmless. A failing free is logged as a warning and contained.
void enc_dec_kv_free(EncDecKvCache& cache);

// Whether every one of the `count` cache rows a step is about to upload lies
// in 0 .. n_ctx - 1. Out of range, the CPU backend aborts and a device writes
// past the cache: step loops call this first and, on false (already logged),
// fail the step with AURALIS_STATUS_INVALID_ARGUMENT.
bool cache_rows_valid(const int64_t* rows, int32_t count, int32_t n_ctx);

}  // namespace auralis
