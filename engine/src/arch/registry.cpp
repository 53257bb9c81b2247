/*
 * Holds the fixed list of architecture records and exposes it, together with the two legacy
 * loaders, as one table with static lifetime. Lookup by name goes through that same table.
 */
#include "arch/registry.h"

namespace auralis {

// The position of a record is its index, so reordering changes the interface. Removing an entry
// without lowering kArchCount would leave a null pointer at the end.
const arch_ops* const arch_registry[kArchCount] = {
    &parakeet_ops,             // 0
    &cohere_asr_ops,           // 1
    &canary_ops,               // 2
    &qwen3_asr_ops,            // 3
    &voxtral_ops,              // 4
    &voxtral_realtime_ops,     // 5
    &canary_qwen_ops,          // 6
    &whisper_ops,              // 7
    &moonshine_ops,            // 8
    &moonshine_streaming_ops,  // 9
    &sensevoice_ops,           // 10
    &funasr_nano_ops,          // 11
    &gigaam_ops,               // 12
    &granite_speech_ops,       // 13
    &granite_speech_nar_ops,   // 14
    &medasr_ops,               // 15
    &moss_ops,                 // 16
    &sortformer_ops,           // 17
    &granite5_ctc_ops,         // 18
    &ecapa_tdnn_ops,           // 19
    &silero_vad_ops,           // 20
};

namespace {

// The span views arch_registry without copying it, so both show the same records.
const ArchTable kBuiltInTable{
    .records = std::span<const arch_ops* const>(arch_registry),
    .whisper_bin = whisper::load_whisper_bin,
    .silero_legacy = silero_vad::silero_vad_load_legacy,
};

}  // namespace

const ArchTable& builtin_arch_table() { return kBuiltInTable; }

const arch_ops* find_builtin_arch(const char* name) { return find_arch(builtin_arch_table(), name); }

}  // namespace auralis
