// The graph passes of a run on the session's scheduler: allocation under
// the site the scheduler's buffer lines name, and computation with the
// session's threads.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "auralis.h"

namespace auralis::funasr_nano {

// Where a graph is allocated, as the scheduler's buffer lines name it.
enum AllocationSite : int32_t { kEncoderSite = 1, kAdaptorSite, kPrefillSite, kStepSite };

// The session's scheduler (made when it has none: 8) with the graph
// allocated; 7 after the line `failure`.
auralis_status allocate_on_session(FunAsrNanoSession& session, const FunAsrNanoModel& model, ggml_cgraph* graph,
                                   AllocationSite site, const char* failure);

// 8 after "funasr_nano run: <what> graph compute failed (<ggml status>)";
// the elapsed microseconds into *elapsed_us when given.
auralis_status compute_on_session(FunAsrNanoSession& session, ggml_cgraph* graph, const char* what,
                                  int64_t* elapsed_us);

// The values of a computed tensor.
void read_rows(const ggml_tensor* t, std::vector<float>& out);

}  // namespace auralis::funasr_nano
