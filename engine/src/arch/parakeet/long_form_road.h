// Which clips take the long-form road: on a model with a VAD head, clips
// longer than the segmenter's longest segment. This build has no long-form
// transcription; such clips get an answer that says how to get them
// transcribed.
#pragma once

#include <cstdint>

#include "arch/parakeet/parakeet_hparams.h"
#include "auralis.h"

namespace auralis {

// A model with a VAD head was trained on segments of at most
// max_segment_seconds, so a longer clip must be segmented first: true when
// n_samples exceeds the sample rate times those seconds (widened to double
// through their 6-digit text).
bool needs_longform(const ParakeetHparams& hp, int64_t n_samples);

// The answer to a clip on the long-form road: AURALIS_STATUS_NOT_IMPLEMENTED
// after logging, led by `op`, that the audio must be split.
auralis_status refuse_long_form(const ParakeetHparams& hp, const char* op);

}  // namespace auralis
