// What a load hook starts a model's capabilities and feature bits from, and
// the names of the low feature bits.
#pragma once

#include <cstdint>

#include "runtime/model.h"

namespace auralis {

// The feature bits below AURALIS_FEATURE_PNC are no part of the API and
// nothing in the engine reads them; loaders set them so that a model's
// feature word stays what callers have always seen.
//
// Set by nearly every loader: the model was built by this engine's loader.
inline constexpr uint64_t kFeatureLoaded = 0x8;
// Set by the loaders of models that carry a way of their own to cut long
// audio into segments (Parakeet's voice-activity head).
inline constexpr uint64_t kFeatureSegmentsLongAudio = 0x4;

// Sample rate 16000, no translation, no timestamps, kFeatureLoaded added.
// The loader then reads the file's capability flags and language lists,
// which may change them again.
void model_caps_defaults(auralis_model* model);

}  // namespace auralis
