// The loaders of the two legacy file formats (the "ggml" magic of older
// Whisper files and the tagged Silero VAD file). Null while this build
// cannot read the format; loading such a file then answers "not
// implemented". The Whisper and Silero folders set them when they land.
#pragma once

#include "runtime/arch_ops.h"

namespace auralis {

namespace whisper {
auralis_status load_whisper_bin(const char* path, const auralis_model_params* params, auralis_model** out);
}  // namespace whisper

namespace silero_vad {
auralis_status silero_vad_load_legacy(const char* path, const auralis_model_params* params, auralis_model** out);
}  // namespace silero_vad

inline constexpr LegacyLoadHook kWhisperBinLoader = whisper::load_whisper_bin;
inline constexpr LegacyLoadHook kSileroLegacyLoader = silero_vad::silero_vad_load_legacy;

}  // namespace auralis
