// The voice-activity head of a Parakeet model: the encoder's own
// subsampling, a projection, a context convolution over time and one speech
// probability per encoder frame. It lets the long-form run find the speech
// in a stretch of audio without running the conformer blocks.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"
#include "blocks/conformer/pre_encode.h"

namespace auralis {

struct VadHeadGraph {
    ggml_tensor* mel_in = nullptr;  // "vad.mel.in" [n_frames, n_mels, 1, 1]
    PreEncodeMasks masks;           // with length masking only
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* proj = nullptr;  // "vad.proj" [hidden, T]
    ggml_tensor* ctx = nullptr;   // "vad.ctx" [hidden, T]
    ggml_tensor* prob = nullptr;  // "vad.prob" [1, T]
    ggml_cgraph* graph = nullptr;

    bool usable() const { return mel_in != nullptr && prob != nullptr && graph != nullptr; }
};

// An unusable record after logging why, led by "parakeet vad: ".
VadHeadGraph build_vad_head_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                  int32_t n_frames, const char* backend_name);

// One speech probability per encoder frame of n samples (the frames the
// clip's length fills). `block` numbers the dumps.
auralis_status parakeet_vad_head(ParakeetSession& session, const ParakeetModel& model, const float* samples, int64_t n,
                                 int32_t block, std::vector<float>& probs);

}  // namespace auralis
