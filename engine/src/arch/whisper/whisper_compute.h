// How a Whisper session runs one graph: a compute context sized per graph
// and reused while it is large enough, the session's scheduler over the
// model's backends (made on first use, kept for the run), the allocation
// and the computation, each failure told in one line led by "whisper run: ".
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

inline constexpr uint64_t kMiB = 1048576;
// Compute-context sizes of the graphs.
inline constexpr uint64_t kEncoderContextBytes = 8 * kMiB;
inline constexpr uint64_t kCrossContextBytes = 8 * kMiB;
inline constexpr uint64_t kPromptContextBytes = 16 * kMiB;
inline constexpr uint64_t kStepGraphContextBytes = 8 * kMiB;
inline constexpr uint64_t kStepRebuildContextBytes = 4 * kMiB;
inline constexpr uint64_t kLanguageContextBytes = 16 * kMiB;

// Nodes the session's scheduler is made for.
inline constexpr int32_t kSchedulerGraphSize = 16384;

// With a compute context of at least `bytes`, forgets its objects and keeps
// it; otherwise replaces it with a new one of `bytes` that allocates no
// tensor data. False when ggml cannot make it (the session then has none).
bool ensure_compute_ctx(WhisperSession& session, uint64_t bytes);

// The session's scheduler (made over the model's backends when it has none,
// "whisper run: ggml_backend_sched_new failed" and 8 on failure), reset,
// then the graph allocated through it under the tag "whisper" and `site`.
// A failed allocation logs `failure` (when given) and gives 7.
auralis_status whisper_alloc_graph(WhisperSession& session, const WhisperModel& model, ggml_cgraph* graph, int32_t site,
                                   const char* failure);

// Computes an allocated graph. A ggml failure logs "whisper run: <what>
// compute failed (<ggml status>)" and gives 8.
auralis_status whisper_compute_graph(WhisperSession& session, ggml_cgraph* graph, const char* what);

}  // namespace auralis::whisper
