// The Silero VAD in its legacy file: the "ggml" magic, the tag
// "silero-16k", a release version (5.1.2 or 6.2.0), the fixed geometry of
// the shipped network and fifteen tensor records under their original
// names. The loader validates the whole file before it builds the same
// model a GGUF file gives.
#pragma once

#include <cstdint>

#include "auralis.h"

struct auralis_model;

namespace auralis::silero_vad {

// One tensor of the legacy file and the name the model binds it under.
struct LegacyTensor {
    const char* legacy_name;
    const char* name;
    uint32_t n_dims;
    int64_t dims[3];
};

inline constexpr int kLegacyTensorCount = 15;
extern const LegacyTensor silero_legacy_tensor_map[kLegacyTensorCount];

// `path` is UTF-8. *out is cleared first; on success it receives a model
// with the VAD role. Every format problem gives 4 after one line,
// "silero_vad: invalid or unsupported Silero .bin".
auralis_status silero_vad_load_legacy(const char* path, const auralis_model_params* params, auralis_model** out);

}  // namespace auralis::silero_vad
