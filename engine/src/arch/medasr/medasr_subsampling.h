// The subsampling chain of the MedASR encoder: a projection of the mel
// frames, two valid convolutions over time with stride sub_stride, and a
// projection to the model width.
#pragma once

#include <ggml.h>

#include "arch/medasr/medasr_hparams.h"
#include "arch/medasr/medasr_weights.h"

namespace auralis::medasr {

// mel [num_mels, T, 1, B] (frame-major features) → [hidden, T', B], T' the
// encoder frames of T. Null after logging why when a convolution does not
// fit its input.
ggml_tensor* medasr_subsampling(ggml_context* ctx, ggml_tensor* mel, const MedAsrWeights& w, const MedAsrHparams& hp);

}  // namespace auralis::medasr
