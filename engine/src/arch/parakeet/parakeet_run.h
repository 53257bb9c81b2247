// The plain run of a Parakeet model: mel features, one encoder graph over
// the whole clip, read-back of the encoder output, greedy decoding by the
// model's head on the processor, and result assembly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/parakeet/parakeet_encoder.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/speaker_supervision.h"
#include "auralis.h"
#include "runtime/compute_pass.h"

namespace auralis {

// The run hook. 1 for bad arguments; otherwise the status of the utterance.
auralis_status parakeet_run(auralis_session* session, const float* samples, int32_t n_samples,
                            const auralis_run_params* params);

// One utterance in a single pass; with a supervision, the recognition of one
// speaker of a multitalker run.
auralis_status parakeet_run_utterance(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                      int32_t n_samples, const auralis_run_params& params,
                                      const SpeakerSupervision* supervision = nullptr);

// The first steps of every encoder pass on a session: a fresh compute
// context of `bytes` bytes of metadata (the last encoder output and a chunk
// graph kept for reuse are forgotten with the old one), and the
// allocation of the graph through the session's scheduler over the model's
// backends. `op` leads the messages.
auralis_status fresh_parakeet_context(ParakeetSession& session, const char* op, size_t bytes = kComputeContextBytes);
auralis_status allocate_parakeet_graph(ParakeetSession& session, const ParakeetModel& model, ggml_cgraph* graph,
                                       const char* op);

// With dumping on, the encoder's named intermediates: the subsampling
// output, block 0's stages, the middle and last blocks, enc.final (unless
// padding masks make the caller dump its valid frames) and enc.prompted.
void dump_encoder_stages(const ParakeetEncoderGraph& parakeet);

// Greedy decoding of T encoder frames of D floats and result assembly. The
// frames are dumped under `dump_name` ("dec.enc_out" when null), followed by
// ".b<index>" for a clip of a batch (batch_index >= 0; -1 for none).
auralis_status parakeet_decode_utterance(ParakeetSession& session, const ParakeetModel& model,
                                         const auralis_run_params& params, const float* frames, int32_t t, int32_t d,
                                         int32_t batch_index, const char* dump_name);

}  // namespace auralis
