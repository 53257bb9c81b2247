// One pass of a graph on a session: a fresh compute context for the graph's
// tensors (metadata only), the session's backend scheduler made on first use
// over backends of the session's own on the devices of the model's list
// (runtime/session_backends.h) and kept until the run ends, the graph's
// allocation through it, and the computation with the session's thread
// count. `op` leads every message ("parakeet run", "cohere run_batch").
//
// A graph's tensors live in the compute context: the next fresh context
// frees them, so a handle kept from an earlier graph must be cleared with it
// and values needed later copied to the host first.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "auralis.h"
#include "runtime/session.h"

namespace auralis {

// Room for the tensor metadata of an encoder graph.
inline constexpr size_t kComputeContextBytes = 4194304;

// Frees the session's compute context and makes a new one of `bytes` bytes
// of metadata without tensor data. False when ggml cannot make it (the
// session then has none).
bool new_compute_ctx(SessionCore* session, size_t bytes);

// new_compute_ctx with a message: 7 after "<op>: ggml_init for compute_ctx
// failed".
auralis_status fresh_compute_context(SessionCore* session, const char* op, size_t bytes = kComputeContextBytes);

// The session's scheduler, created with room for `graph_size` nodes when
// the session has none yet, over the session's own backends on the devices
// of `backends` (the model's list, CPU last). 8 after "<op>:
// ggml_backend_sched_new failed" or when a backend does not start.
auralis_status session_scheduler(SessionCore* session, const std::vector<ggml_backend_t>& backends, int32_t graph_size,
                                 const char* op);

// session_scheduler, then a reset of the scheduler and the allocation of the
// graph, logged under `site` (see sched_alloc_logged). 7 after "<op>:
// ggml_backend_sched_alloc_graph failed".
auralis_status allocate_graph(SessionCore* session, const std::vector<ggml_backend_t>& backends, int32_t graph_size,
                              ggml_cgraph* graph, const char* op, const char* site);

// Computes an allocated graph with the session's thread count and stores the
// elapsed microseconds in *elapsed_us when given. 8 after "<op>: <step>
// failed (<ggml status>)".
auralis_status compute_graph(SessionCore* session, ggml_cgraph* graph, const char* op, const char* step,
                             int64_t* elapsed_us);

}  // namespace auralis
