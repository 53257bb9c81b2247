// The registry table, in its fixed order. An architecture lands with a folder
// that defines its record (declared in arch_records.h) and by switching its
// line here from the name-only record to that record.
#include "runtime/registry.h"

#include <cstring>

#include "arch/arch_records.h"
#include "arch/legacy_loaders.h"

namespace auralis {

const arch_ops* const arch_registry[kArchCount] = {
    &parakeet_ops,                   // 0
    &cohere_asr_ops,                 // 1
    &canary_ops,                     // 2
    &qwen3_asr_ops,                  // 3
    &voxtral_ops,                    // 4
    &voxtral_realtime_ops,           // 5
    &canary_qwen_ops,                // 6
    &whisper_ops,                    // 7
    &moonshine_ops,                  // 8
    &moonshine_streaming_ops,        // 9
    &sensevoice_ops,                 // 10
    &funasr_nano_ops,                // 11
    &gigaam_ops,                     // 12
    &granite_speech_ops,             // 13
    &granite_speech_nar_ops,         // 14
    &medasr_ops,                     // 15
    &moss_ops,                       // 16
    &sortformer_ops,                 // 17
    &granite5_ctc_ops,               // 18
    &ecapa_tdnn_ops,                 // 19
    &silero_vad_ops,                 // 20
};

namespace {

const ArchTable kBuiltInTable{
    .records = std::span<const arch_ops* const>(arch_registry),
    .whisper_bin = kWhisperBinLoader,
    .silero_legacy = kSileroLegacyLoader,
};

const ArchTable* g_table_override = nullptr;

}  // namespace

const ArchTable& active_arch_table() { return g_table_override != nullptr ? *g_table_override : kBuiltInTable; }

const arch_ops* find_arch(const char* name) {
    if (name == nullptr) return nullptr;
    for (const arch_ops* record : active_arch_table().records) {
        if (record != nullptr && record->name != nullptr && std::strcmp(record->name, name) == 0) return record;
    }
    return nullptr;
}

ScopedArchTable::ScopedArchTable(const ArchTable& table) : previous_(g_table_override) { g_table_override = &table; }

ScopedArchTable::~ScopedArchTable() { g_table_override = previous_; }

}  // namespace auralis
