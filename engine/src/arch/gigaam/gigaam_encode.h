// One encoder pass of GigaAM on a session: the graph built on a fresh
// compute context, allocated by the session's scheduler, fed and computed,
// and the states read back to the host. A single clip's pass here; the
// batched pass (gigaam_batch.h) shares the steps.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam_encoder.h"
#include "arch/gigaam/gigaam_model.h"
#include "auralis.h"

namespace auralis::gigaam {

// The encoder graph of `batch` clips of `frames` mel frames, allocated.
// Statuses (each logged): AURALIS_STATUS_OUT_OF_MEMORY,
// AURALIS_STATUS_GGUF_LOAD_ERROR for a graph without its pieces or without
// "rnnt.encoded", AURALIS_STATUS_BACKEND_ERROR for no scheduler.
auralis_status gigaam_prepare_graph(GigaamSession& session, const GigaamModel& model, int32_t frames, int32_t batch,
                                    bool unequal, GigaamEncoderGraph& graph);

// Uploads the packed features and the positions 0 .. T' - 1.
void gigaam_upload_inputs(const GigaamEncoderGraph& graph, const std::vector<float>& features);

// The computed "rnnt.encoded" as B × T' × d_model floats.
void gigaam_read_states(const GigaamEncoderGraph& graph, std::vector<float>& states);

// Encodes one clip's features (n_mels × n_frames) into `states` (T × d_model).
// `dump` writes the input and the named stages when dumping is on. Stores the
// compute time as the session's encode time. Statuses as
// gigaam_prepare_graph, and AURALIS_STATUS_BACKEND_ERROR when the
// computation fails.
auralis_status gigaam_encode(GigaamSession& session, const GigaamModel& model, const std::vector<float>& features,
                             int32_t n_frames, bool dump, std::vector<float>& states, int32_t& frames,
                             int32_t& d_model);

}  // namespace auralis::gigaam
