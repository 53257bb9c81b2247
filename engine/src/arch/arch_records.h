// The records of the 21 architectures. Each architecture defines its record
// in its own folder under engine/src/arch; the registry table points at it.
#pragma once

#include "runtime/arch_ops.h"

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

}  // namespace auralis
