// One pass of the Granite 5 CTC encoder on a session: the graph built for
// the session's feature buffer, allocated through the session's scheduler,
// its inputs filled and computed.
#pragma once

#include <cstdint>
#include <span>

#include "arch/granite5_ctc/granite5_ctc_encoder_graph.h"
#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "auralis.h"

namespace auralis::granite5_ctc {

// Encodes the session's features: B clips of `frames` rows of input_dim
// values (B = counts.size(), or 1 without counts). On success `graph`
// holds the computed graph, whose logits the caller reads before the next
// compute context. Statuses: AURALIS_STATUS_OUT_OF_MEMORY,
// AURALIS_STATUS_INPUT_TOO_SHORT for a clip too short for a halving,
// AURALIS_STATUS_GGUF_LOAD_ERROR for a graph without its pieces,
// AURALIS_STATUS_BACKEND_ERROR for a scheduler or compute failure.
auralis_status granite5_ctc_encode(Granite5CtcSession& session, const Granite5CtcModel& model, int32_t frames,
                                   std::span<const int32_t> counts, Granite5CtcEncoderGraph& graph);

}  // namespace auralis::granite5_ctc
