// The Moonshine batch hook. On CPU-like devices, for one clip and while
// tensors are dumped, the clips run one after another through moonshine_run.
// On graphics devices the clips are encoded one by one, the cross keys and
// values of all of them are computed in one graph (shorter clips masked, not
// cropped), and all clips decode together, one token per step, through the
// shared batched encoder-decoder loop.
#pragma once

#include <cstdint>

#include "auralis.h"

struct auralis_session;

namespace auralis {

auralis_status moonshine_run_batch(auralis_session* session, const float* const* pcm, const int32_t* n_samples,
                                   int32_t n_clips, const auralis_run_params* params);

}  // namespace auralis
