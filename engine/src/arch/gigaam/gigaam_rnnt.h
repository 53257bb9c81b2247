// Greedy RNN-T decoding of GigaAM encoder states on the host. The joint
// network is z = ReLU(enc·x_t + enc_bias + p), logits = out·z + out_bias,
// with p the projected predictor output; the blank is the last class. The
// search scans frames in blocks of up to 32 against one predictor output, so
// a run of blank frames costs one joint evaluation per frame and no
// predictor step; at one frame at most max_symbols tokens are emitted.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam_host_head.h"
#include "arch/gigaam/gigaam_hparams.h"
#include "auralis.h"
#include "runtime/result_assembly.h"

namespace auralis::gigaam {

// Frames the search scans against one predictor output.
inline constexpr int32_t kGigaamJointBlock = 32;

// The class of each of n frames (encoder projections `projections`, n rows of
// joint_hidden values) against the projected predictor output p: the lowest
// index of the largest logit. `scratch` is working storage.
void rnnt_joint_block(const GigaamHostHead& head, const GigaamHparams& hp, const float* projections, const float* p,
                      int32_t n, std::vector<float>& scratch, int32_t* classes);

// `states`: `frames` rows of d_model values; max_symbols < 1 means no limit.
// Fills `out` (cleared first). AURALIS_STATUS_INVALID_ARGUMENT for missing
// states, no frames, and (logged) for host copies of another size than the
// head.
auralis_status rnnt_greedy_decode(const GigaamHostHead& head, const GigaamHparams& hp, const float* states,
                                  int32_t frames, int32_t d_model, int32_t max_symbols, std::vector<DecodedToken>& out);

}  // namespace auralis::gigaam
