// The three device passes of one Granite NAR clip, each building its graph,
// allocating it on the session's scheduler, uploading its inputs, computing
// it and copying back what the next step needs. The encoder's graph lives in
// the session's compute context; the projector and the text pass have
// contexts of their own, freed when the pass ends.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_nar/granite_nar_encoder_graph.h"
#include "arch/granite_nar/granite_nar_model.h"
#include "auralis.h"

namespace auralis::granite_nar {

// The encoder graph's inputs for session.features: the features, the
// relative-position rows, the block masks and the zero padding.
void granite_nar_upload_encoder_inputs(const GraniteNarSession& session, const GraniteNarModel& model,
                                       const GraniteNarEncoderGraph& g);

// The encoder over session.features (stacked_frames rows): enc.cat_out into
// session.encoder_out and the first-pass hypothesis into `hypothesis`.
auralis_status granite_nar_encode(GraniteNarSession& session, const GraniteNarModel& model,
                                  std::vector<int32_t>& hypothesis);

// The audio embeddings the projector keeps of `stacked_frames` encoder
// frames: its queries for every window, at most one per downsampling step.
int32_t granite_nar_audio_embeddings(const GraniteNarHparams& hp, int32_t stacked_frames);

// The projector over session.encoder_out: session.n_audio embeddings into
// session.audio_embeddings.
auralis_status granite_nar_project(GraniteNarSession& session, const GraniteNarModel& model);

// The text pass over the audio embeddings (already divided by the embedding
// scale) and the slots: the final tokens.
auralis_status granite_nar_refine(GraniteNarSession& session, const GraniteNarModel& model,
                                  const std::vector<int32_t>& slots, std::vector<int32_t>& tokens);

}  // namespace auralis::granite_nar
