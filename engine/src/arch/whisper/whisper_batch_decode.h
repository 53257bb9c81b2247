// The decoding stage of a batched Whisper run: the batched caches and their
// cross keys and values from every clip's encoder states, the step graph
// over a window of cache rows that grows as positions need it, and one
// attempt that advances every clip's row by one token per step at one
// temperature.
#pragma once

#include <cstdint>

#include "arch/whisper/whisper_batch_state.h"
#include "auralis.h"

namespace auralis::whisper {

// Frees the session's compute context and makes a new one of `bytes` that
// allocates no tensor data; whether the session has one.
bool whisper_recreate_compute_ctx(WhisperSession& session, uint64_t bytes);

// The caches (reused, cleared, when their shape fits the batch), the cross
// pass, the masks and the first step graph; also fixes cap and kv_window.
auralis_status batched_decoder_setup(BatchRun& run);

// Builds and allocates the step graph over kv_window rows and uploads the
// cross mask.
auralis_status prepare_batched_step_graph(BatchRun& run, int32_t kv_window);

// Widens the attended rows (doubling, up to cap) when position d lies past
// them; the self mask keeps rows 0 .. d - 1 visible.
auralis_status grow_step_window(BatchRun& run, int32_t d);

// One attempt of every batched clip at temperature t (attempt index j):
// the prompt positions, the first token, then the steps. 13 when the abort
// callback stops it.
auralis_status whisper_batched_attempt(BatchRun& run, float t, int32_t j);

}  // namespace auralis::whisper
