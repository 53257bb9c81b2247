// The run hook of MedASR and the encoder pass it shares with the batched
// run: features from the model's front end, the encoder graph computed over
// one clip or a padded batch, and the logits read back for greedy decoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "arch/medasr/medasr_graph.h"
#include "arch/medasr/medasr_model.h"
#include "auralis.h"

namespace auralis::medasr {

// A session whose model has its backends and its front end.
bool medasr_session_ready(const auralis_session* session);

// The front end over one clip on `threads` threads, as frame-major rows of
// num_mels values in `features`; `frames` receives their count. The front
// end's status when the clip is too short for one window.
auralis_status medasr_features(const MedAsrModel& model, const float* samples, int32_t n_samples, int32_t threads,
                               std::vector<float>& features, int32_t& frames);

// Warns that a clip of `encoded` encoder frames reaches past the rotary
// range the model was trained on (nothing when it does not, or the model
// states no range); `clip` < 0 for a single run.
void medasr_warn_rotary_range(const MedAsrHparams& hp, int32_t clip, int32_t encoded);

// Encodes session.features: lengths.size() clips of `frames` mel rows each
// (zero rows after clip i's own lengths[i]). The padding masks are built and
// uploaded only when some length is below `frames`. Leaves the computed
// graph in `graph` (its tensors live until the session's next compute
// context) and the time in session.encode_us. `op` leads the compute failure
// ("medasr", "medasr run_batch"). Statuses: AURALIS_STATUS_OUT_OF_MEMORY,
// AURALIS_STATUS_GGUF_LOAD_ERROR for a graph without its pieces,
// AURALIS_STATUS_BACKEND_ERROR for a scheduler or compute failure.
auralis_status medasr_encode(MedAsrSession& session, const MedAsrModel& model, int32_t frames,
                             std::span<const int32_t> lengths, const char* op, MedAsrEncoderGraph& graph);

// With dumping on, the computed graph's final-norm output on the host: as
// "dec.enc_out" for a single run, as "dec.enc_out.b<i>" per clip of a batch.
void medasr_dump_encoder_output(MedAsrSession& session, const MedAsrEncoderGraph& graph, bool per_clip);

// Copies the graph's raw logits into session.logits; false when they are not
// vocab_size wide or hold no frame.
bool medasr_fetch_logits(MedAsrSession& session, const MedAsrModel& model, const MedAsrEncoderGraph& graph);

auralis_status medasr_run(auralis_session* session, const float* samples, int32_t n_samples,
                          const auralis_run_params* params);

}  // namespace auralis::medasr
