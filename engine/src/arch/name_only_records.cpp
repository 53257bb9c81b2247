#include "arch/name_only_records.h"

namespace auralis::name_only {

const arch_ops voxtral{.name = "voxtral"};
const arch_ops voxtral_realtime{.name = "voxtral_realtime"};
const arch_ops canary_qwen{.name = "canary_qwen"};
const arch_ops funasr_nano{.name = "funasr_nano"};
const arch_ops gigaam{.name = "gigaam"};
const arch_ops granite_speech_nar{.name = "granite_speech_nar"};
const arch_ops moss{.name = "moss"};
const arch_ops sortformer{.name = "sortformer"};
const arch_ops ecapa_tdnn{.name = "ecapa_tdnn"};
const arch_ops silero_vad{.name = "silero_vad"};

}  // namespace auralis::name_only
