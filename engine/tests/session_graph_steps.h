// What a graph test does with a loaded model's session around each graph
// it builds: a fresh compute context and a scheduler before the build, then
// the allocation, the caller's uploads and the computation.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "runtime/compute_pass.h"

namespace session_graph_steps {

inline void fresh(auralis::SessionCore& session, const std::vector<ggml_backend_t>& backends, size_t bytes) {
    ASSERT_EQ(auralis::fresh_compute_context(&session, "test", bytes), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::session_scheduler(&session, backends, 16384, "test"), AURALIS_STATUS_OK);
}

inline void compute(auralis::SessionCore& session, const std::vector<ggml_backend_t>& backends, ggml_cgraph* graph,
                    const std::function<void()>& upload) {
    ASSERT_EQ(auralis::allocate_graph(&session, backends, 16384, graph, "test", "test"), AURALIS_STATUS_OK);
    upload();
    ASSERT_EQ(auralis::compute_graph(&session, graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
}

}  // namespace session_graph_steps
