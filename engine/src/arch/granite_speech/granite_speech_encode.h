// One clip's stacked frames through the encoder graph and the projector
// graph on the session's scheduler, into the audio embeddings the decoder
// reads. `op` leads every message ("granite run", "granite encode_one").
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"

namespace auralis::granite {

// The encoder output [W, frames] of `frames` stacked frames into `out`.
// 4 when the graph cannot be built, 7 out of memory, 8 when the scheduler
// cannot be made or the computation fails. The compute time is added to
// `encode_us`.
auralis_status run_encoder(GraniteSession& session, const GraniteModel& model, const std::vector<float>& features,
                           int32_t frames, const char* op, std::vector<float>& out, int64_t& encode_us);

// The audio embeddings [D, n_audio] of the encoder output [W, frames] into
// `embeddings`; statuses as run_encoder.
auralis_status run_projector(GraniteSession& session, const GraniteModel& model, const std::vector<float>& encoded,
                             int32_t frames, const char* op, std::vector<float>& embeddings, int32_t& n_audio,
                             int64_t& encode_us);

// Both graphs for one utterance of T >= 1 stacked frames (4 below).
auralis_status encode_one(GraniteSession& session, const GraniteModel& model, const std::vector<float>& features,
                          int32_t frames, std::vector<float>& embeddings, int32_t& n_audio, int64_t& encode_us);

}  // namespace auralis::granite
