// The Granite 5 CTC front end: log-mel frames of one clip (the model's
// MelFrontend), first-order deltas over three frames, and stacking of two
// consecutive frames into one encoder input row.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_hparams.h"
#include "auralis.h"
#include "blocks/frontend/mel_frontend.h"

namespace auralis::granite5_ctc {

// T = F / 2 rows of input_dim floats, row after row, for F = n / hop frames
// rounded up to even: row t holds for j = 0, 1 the mel bands of frame
// 2t + j followed (with deltas) by that frame's deltas. A clip too short
// for the last frame is zero-extended. AURALIS_STATUS_INVALID_ARGUMENT for
// no samples or fewer than one hop, the front end's own status when it
// fails, AURALIS_STATUS_GGUF_LOAD_ERROR (logged) when the result does not
// fit the encoder.
auralis_status granite5_ctc_frontend(const MelFrontend& frontend, const Granite5CtcHparams& hp, const float* samples,
                                     int32_t n_samples, int32_t n_threads, std::vector<float>& out, int32_t& rows);

}  // namespace auralis::granite5_ctc
