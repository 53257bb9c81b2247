// Greedy CTC decoding of GigaAM encoder states on the host: the head's
// projection per frame, log-softmax, then each frame's first maximum kept
// when it differs from the previous frame's and is not the blank (the last
// class).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam_host_head.h"
#include "arch/gigaam/gigaam_hparams.h"
#include "auralis.h"
#include "runtime/result_assembly.h"

namespace auralis::gigaam {

// `states`: `frames` rows of d_model values. Fills `out` (cleared first) with
// the emitted tokens and their frames. AURALIS_STATUS_INVALID_ARGUMENT for
// missing states, no frames, no width or no classes, and (logged) for host
// copies of another size than the head.
auralis_status gigaam_ctc_decode(const GigaamHostHead& head, const GigaamHparams& hp, const float* states,
                                 int32_t frames, int32_t d_model, std::vector<DecodedToken>& out);

}  // namespace auralis::gigaam
