// The built-in architecture table: the records of the 21 architectures in
// their fixed order (registry order is part of the engine's interface) and the
// loaders of the two legacy file formats. Each architecture defines its record
// in its own folder under engine/src/arch; the table points at it.
#pragma once

#include <cstddef>

#include "runtime/arch_ops.h"
#include "runtime/registry.h"

namespace auralis {

extern const arch_ops parakeet_ops;
extern const arch_ops cohere_asr_ops;
extern const arch_ops canary_ops;
extern const arch_ops qwen3_asr_ops;
extern const arch_ops voxtral_ops;
extern const arch_ops voxtral_realtime_ops;
extern const arch_ops canary_qwen_ops;
extern const arch_ops whisper_ops;
extern const arch_ops moonshine_ops;
extern const arch_ops moonshine_streaming_ops;
extern const arch_ops sensevoice_ops;
extern const arch_ops funasr_nano_ops;
extern const arch_ops gigaam_ops;
extern const arch_ops granite_speech_ops;
extern const arch_ops granite_speech_nar_ops;
extern const arch_ops medasr_ops;
extern const arch_ops moss_ops;
extern const arch_ops sortformer_ops;
extern const arch_ops granite5_ctc_ops;
extern const arch_ops ecapa_tdnn_ops;
extern const arch_ops silero_vad_ops;

// The legacy formats: the "ggml" magic of older Whisper files and the tagged
// Silero VAD file.
namespace whisper {
auralis_status load_whisper_bin(const char* path, const auralis_model_params* params, auralis_model** out);
}  // namespace whisper

namespace silero_vad {
auralis_status silero_vad_load_legacy(const char* path, const auralis_model_params* params, auralis_model** out);
}  // namespace silero_vad

inline constexpr size_t kArchCount = 21;

extern const arch_ops* const arch_registry[kArchCount];

// The records and both legacy loaders, as the loader takes them.
const ArchTable& builtin_arch_table();

// The built-in record named `name` (find_arch over builtin_arch_table()), for
// tests and benches that drive an architecture's hooks directly.
const arch_ops* find_builtin_arch(const char* name);

}  // namespace auralis
