// Refusing a clip from its sample count, before any front end reads it, in
// a run and in a batch alike: the name the refusal's line gives the clip,
// and the clips a batch still gives its front end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "auralis.h"

namespace auralis {

// What a refusal line names: "input" in a run, "utterance <clip>" for clip
// `clip` (0 or more) of a batch.
std::string refused_input(int32_t clip);

// A run's check of a clip of n_samples samples, clip `clip` of the batch:
// 0 to keep it, else its status after its line.
using ClipLengthCheck = std::function<auralis_status(int32_t clip, int32_t n_samples)>;

// `samples` with every clip that `check` refuses taken out (null), its
// status in statuses[clip]; clips without samples are left as they are.
std::vector<const float*> clips_within_limits(const float* const* samples, const int32_t* counts, int32_t n_clips,
                                              const ClipLengthCheck& check, std::vector<int32_t>& statuses);

}  // namespace auralis
