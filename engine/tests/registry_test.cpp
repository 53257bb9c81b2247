// The built-in registry: the 21 names in their fixed order, exact lookup (in
// it and in a table of the caller's), and loading a file of each name through
// the public API.
#include "arch/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auralis.h"
#include "gguf_fixture.h"

namespace {

const char* const kNames[auralis::kArchCount] = {
    "parakeet",         "cohere_asr",  "canary",     "qwen3_asr",           "voxtral",
    "voxtral_realtime", "canary_qwen", "whisper",    "moonshine",           "moonshine_streaming",
    "sensevoice",       "funasr_nano", "gigaam",     "granite_speech",      "granite_speech_nar",
    "medasr",           "moss",        "sortformer", "granite_speech5_ctc", "ecapa_tdnn",
    "silero_vad",
};

TEST(Registry, NamesInTheirFixedOrder) {
    for (size_t i = 0; i < auralis::kArchCount; ++i) {
        ASSERT_NE(auralis::arch_registry[i], nullptr) << i;
        EXPECT_STREQ(auralis::arch_registry[i]->name, kNames[i]) << i;
        EXPECT_EQ(auralis::find_builtin_arch(kNames[i]), auralis::arch_registry[i]) << kNames[i];
    }
}

TEST(Registry, LookupIsExact) {
    for (const char* name : {"Whisper", "whisper ", " whisper", "whisp", "whisperx", "", "granite"}) {
        EXPECT_EQ(auralis::find_builtin_arch(name), nullptr) << '"' << name << '"';
    }
    EXPECT_EQ(auralis::find_builtin_arch(nullptr), nullptr);
    // A table of the caller's: only it is searched, empty entries are
    // skipped, and a repeated name answers its first record.
    const auralis::arch_ops first{.name = "whisper"};
    const auralis::arch_ops second{.name = "whisper"};
    const auralis::arch_ops unnamed{};
    const auralis::arch_ops* const records[] = {nullptr, &unnamed, &first, &second};
    const auralis::ArchTable table{.records = records};
    EXPECT_EQ(auralis::find_arch(table, "whisper"), &first);
    EXPECT_EQ(auralis::find_arch(table, "parakeet"), nullptr);
    EXPECT_EQ(auralis::find_arch(auralis::ArchTable{}, "whisper"), nullptr);
    EXPECT_EQ(auralis::find_arch(auralis::builtin_arch_table(), "whisper"), auralis::find_builtin_arch("whisper"));
}

// Every name is dispatched to its own record: an architecture whose code has
// not landed answers "not implemented", one that has landed answers with its
// own loader (which refuses this empty file), and no name is unsupported.
TEST(Registry, EveryNameDispatchesThroughTheLoader) {
    const std::string folder = fixture::temp_folder("registry");
    for (size_t i = 0; i < auralis::kArchCount; ++i) {
        fixture::GgufBuilder builder;
        builder.set_str("general.architecture", kNames[i]);
        const std::string file = folder + "/" + kNames[i] + ".gguf";
        builder.write(file);
        auralis_model* model = nullptr;
        const auralis_status status = auralis_model_load_file(file.c_str(), nullptr, &model);
        EXPECT_NE(status, AURALIS_STATUS_OK) << kNames[i];
        EXPECT_NE(status, AURALIS_STATUS_UNSUPPORTED_ARCHITECTURE) << kNames[i];
        if (auralis::arch_registry[i]->load_model == nullptr) {
            EXPECT_EQ(status, AURALIS_STATUS_NOT_IMPLEMENTED) << kNames[i];
        }
        EXPECT_EQ(model, nullptr);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
