// The run hook of MOSS: one clip through the encoder, the prompt, the
// prefill (whole or in chunks) and the greedy decode into a speaker-tagged
// result.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/session.h"

namespace auralis {

auralis_status moss_run(auralis_session* session, const float* samples, int32_t n_samples,
                        const auralis_run_params* params);

}  // namespace auralis
