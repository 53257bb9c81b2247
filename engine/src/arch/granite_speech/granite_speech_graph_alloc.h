// Allocating one of a Granite run's graphs on the session's scheduler, made
// on first use over the model's backends and kept from graph to graph.
#pragma once

#include <ggml.h>

#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"

namespace auralis::granite {

// 8 when the scheduler cannot be made; 7 after "<op>: <what> graph
// allocation failed — out of memory." (what: "encoder").
auralis_status allocate_graph_on_session(GraniteSession& session, const GraniteModel& model, ggml_cgraph* graph,
                                         const char* op, const char* what);

}  // namespace auralis::granite
