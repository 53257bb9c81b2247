// Language identification of one clip: log-mel features, the first layer's
// frame windows and the reflection indices gathered on the host, then the
// network graph; one raw score per label. Nothing carries over between clips.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_graph.h"
#include "runtime/session.h"

namespace auralis::ecapa_tdnn {

struct Session : auralis_langid_session {
    std::vector<float> mel;         // num_mels rows of T values
    std::vector<float> mel_t;       // T rows of num_mels values
    std::vector<float> mel_im2col;  // T rows of K0 values
    std::vector<int32_t> reflect_idx[3];
};

auralis_langid_session* ecapa_tdnn_create_session();

// 1 without an attached model, null pcm or scores, or n_samples <= 0; 13
// when aborted before the run or after the front end; 21 for a clip too
// short for the front end or the reflection padding. On failure `scores`
// is unchanged.
auralis_status ecapa_tdnn_identify(auralis_langid_session* session, const float* pcm, int32_t n_samples,
                                   std::vector<float>* scores);

auralis_status ecapa_tdnn_run(Session* session, const Model& model, const float* pcm, int32_t n_samples,
                              EcapaGraph* out);

// T rows of K0 values: for tap j, frame t + d j - f reflected into range.
void ecapa_tdnn_mel_im2col(const EcapaHparams* hparams, const float* mel_t, int32_t frames, std::vector<float>* out);

// pad, ..., 1, then 0 .. T-1, then T-2 down to T-1-pad.
void reflect_pad_indices(int32_t frames, int32_t pad, std::vector<int32_t>* out);

}  // namespace auralis::ecapa_tdnn
