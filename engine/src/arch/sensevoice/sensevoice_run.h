// The run hooks of SenseVoice: one clip, and the encoder pass the single
// and batched runs share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "arch/sensevoice/sensevoice_decode.h"
#include "arch/sensevoice/sensevoice_graph.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "auralis.h"

namespace auralis {

// Encodes B clips whose features are packed at `frames` rows of d_input
// values each (zero-padded), clip i holding lengths[i] rows; masks are built
// only when some length differs from `frames`. Leaves B blocks of
// (frames + 4) × vocab_size log-probabilities in session.log_probs. `op`
// leads the messages ("sensevoice run"). Statuses: 7 out of memory, 4 a
// graph without its pieces, 8 a scheduler or compute failure.
auralis_status sensevoice_encode(SenseVoiceSession& session, const SenseVoiceModel& model,
                                 const std::vector<float>& features, std::span<const int32_t> lengths, int32_t frames,
                                 const SenseVoicePrefix& prefix, const char* op);

// A session whose model has its backends and its filterbank.
bool sensevoice_session_ready(const auralis_session* session);

// Warns that a clip is past the trained window; `clip` < 0 for a single run.
void sensevoice_warn_long_audio(int32_t clip, double seconds);

auralis_status sensevoice_run(auralis_session* session, const float* samples, int32_t n_samples,
                              const auralis_run_params* params);

}  // namespace auralis
