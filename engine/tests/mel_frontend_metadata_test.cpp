// The front-end settings read from a model file's stt.frontend.* keys: the
// rules an architecture gives decide which keys are required, what an absent
// one takes and how an integer is stored; for the log-mel record, present
// keys overwrite, absent keys keep the record, wrong types and settings the
// front end cannot be built from fail the load.
#include "blocks/frontend/mel_frontend_config.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "gguf_fixture.h"

namespace {

using auralis::FrontendKey;
using auralis::FrontendKeys;
using auralis::MelFrontendConfig;

// Gives each test a temporary folder and collects the log lines, because the tests check the text
// of a refusal as well as its status. The helpers write a real file and read it back, so the
// stored type of each key is tested too.
class MelFrontendMetadata : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fixture::temp_folder("mel_frontend_metadata_test");
        // The sink is a plain function with a user pointer, so the lambda captures nothing and
        // gets the vector through that pointer.
        auralis::set_log_sink([](int32_t, const char* text,
                                 void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
                              &lines_);
    }
    void TearDown() override {
        // The sink still points at lines_, so it is removed before the fixture and its vector are
        // destroyed.
        auralis::set_log_sink(nullptr, nullptr);
        std::filesystem::remove_all(folder_);
    }

    // Writes a file with the given keys and hands it to `reader`.
    auralis_status with_file(const std::function<void(fixture::GgufBuilder&)>& keys,
                             const std::function<auralis_status(const gguf_context*)>& reader) {
        // The same path is written again on each call, so a test can run many cases in its one
        // folder; every file starts with the architecture key and then takes the keys of the case.
        fixture::GgufBuilder builder;
        builder.set_str("general.architecture", "test");
        keys(builder);
        const std::string path = folder_ + "/model.gguf";
        builder.write(path);
        // The first value is no_alloc: only the metadata is wanted, so no tensor data is loaded
        // and no ggml context is asked for.
        gguf_init_params params{true, nullptr};
        gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
        // An ASSERT would return without a value, which does not compile in a function that
        // returns a status.
        EXPECT_NE(ctx, nullptr);
        const auralis_status status = reader(ctx);
        // The context is freed before the caller looks at the settings, so the reader has to copy
        // strings out of the file rather than point into it.
        gguf_free(ctx);
        return status;
    }

    // Writes a file with the given keys and reads the settings from it.
    auralis_status read(const std::function<void(fixture::GgufBuilder&)>& keys, MelFrontendConfig& config) {
        // Capturing by reference is fine because with_file calls the reader before it returns.
        // "test" is the name that the expected log messages start with.
        return with_file(
            keys, [&](const gguf_context* ctx) { return auralis::read_mel_frontend_config(ctx, "test", config); });
    }

    // The same round trip as read, but for the general key record, where the caller's rules decide
    // what is read.
    auralis_status read_keys(const std::function<void(fixture::GgufBuilder&)>& keys,
                             const auralis::FrontendKeyRules& rules, auralis::FrontendKeys& out) {
        return with_file(keys,
                         [&](const gguf_context* ctx) { return auralis::read_frontend_keys(ctx, "test", rules, out); });
    }

    std::string folder_;
    // Log lines since the last clear; the tables clear it before each case so that one case's
    // message cannot count for the next.
    std::vector<std::string> lines_;
};

TEST_F(MelFrontendMetadata, PresentKeysOverwriteAndAbsentKeysKeepTheRecord) {
    MelFrontendConfig config;
    // No key in the file sets this field, so it must still be true after the read.
    config.frame_count_ceil = true;
    const auralis_status status = read(
        [](fixture::GgufBuilder& b) {
            // The window length is stored signed and the other integers unsigned; this reader
            // takes both.
            b.set_u32("stt.frontend.sample_rate", 24000)
                .set_u32("stt.frontend.num_mels", 80)
                .set_u32("stt.frontend.n_fft", 400)
                .set_i32("stt.frontend.win_length", 320)
                .set_u32("stt.frontend.hop_length", 240)
                .set_f32("stt.frontend.pre_emphasis", 0.0f)
                .set_f32("stt.frontend.f_min", 20.0f)
                .set_f32("stt.frontend.f_max", 12000.0f)
                .set_f32("stt.frontend.global_log_mel_max", 2.5f)
                .set_f32("stt.frontend.log_clamp_min", 1e-5f)
                .set_f32("stt.frontend.top_db", 80.0f)
                .set_str("stt.frontend.pad_mode", "constant")
                .set_str("stt.frontend.window", "hamming_periodic")
                .set_str("stt.frontend.normalize", "sentence_mean")
                .set_f32("stt.frontend.dither", 1e-5f);  // no field of the front end
        },
        config);
    ASSERT_EQ(status, AURALIS_STATUS_OK);
    EXPECT_EQ(config.sample_rate, 24000);
    EXPECT_EQ(config.num_mels, 80);
    EXPECT_EQ(config.n_fft, 400);
    EXPECT_EQ(config.win_length, 320);
    EXPECT_EQ(config.hop_length, 240);
    EXPECT_EQ(config.pre_emphasis, 0.0f);
    EXPECT_EQ(config.f_min, 20.0f);
    EXPECT_EQ(config.f_max, 12000.0f);
    EXPECT_EQ(config.global_log_mel_max, 2.5f);
    EXPECT_EQ(config.log_clamp_min, 1e-5f);
    EXPECT_EQ(config.top_db, 80.0f);
    EXPECT_EQ(config.pad_mode, "constant");
    EXPECT_EQ(config.window, "hamming_periodic");
    EXPECT_EQ(config.normalize, "sentence_mean");
    EXPECT_TRUE(config.frame_count_ceil);

    // A file without any front-end key must load and leave the defaults as they are, so none of
    // these keys is required here.
    MelFrontendConfig untouched;
    ASSERT_EQ(read([](fixture::GgufBuilder&) {}, untouched), AURALIS_STATUS_OK);
    const MelFrontendConfig defaults;
    EXPECT_EQ(untouched.n_fft, defaults.n_fft);
    EXPECT_EQ(untouched.pre_emphasis, defaults.pre_emphasis);
    EXPECT_EQ(untouched.normalize, defaults.normalize);
}

// Covers three kinds of refusal: a stored type that does not fit, a single value out of its range,
// and values that are valid alone but not together. Each must fail the load with one log line.
TEST_F(MelFrontendMetadata, WrongTypesAndUnbuildableSettingsFailTheLoad) {
    struct Case {
        const char* what;
        std::function<void(fixture::GgufBuilder&)> keys;
        const char* message;
    };
    // 0x80000000 does not fit a signed 32-bit integer and arrives as -2147483648, so the range
    // check refuses it instead of a huge hop getting through. The window of 1024 is checked
    // against the record's default n_fft of 512, since the file gives none.
    const std::vector<Case> cases = {
        {"integer as float", [](auto& b) { b.set_f32("stt.frontend.n_fft", 512.0f); },
         "test: optional KV \"stt.frontend.n_fft\" has wrong type"},
        {"float as integer", [](auto& b) { b.set_u32("stt.frontend.f_max", 8000); },
         "test: optional KV \"stt.frontend.f_max\" has wrong type"},
        {"name as integer", [](auto& b) { b.set_u32("stt.frontend.window", 1); },
         "test: optional KV \"stt.frontend.window\" has wrong type"},
        {"zero bands", [](auto& b) { b.set_u32("stt.frontend.num_mels", 0); },
         "test: stt.frontend.num_mels is 0; a band count must be within [1, 1024]"},
        {"unsigned beyond the signed range", [](auto& b) { b.set_u32("stt.frontend.hop_length", 0x80000000u); },
         "test: stt.frontend.hop_length is -2147483648; a hop must be within [1, 65536]"},
        {"window longer than the transform", [](auto& b) { b.set_u32("stt.frontend.win_length", 1024); },
         "test: frontend win_length (1024) > n_fft (512)"},
        {"inverted band", [](auto& b) { b.set_f32("stt.frontend.f_min", 9000.0f); }, "test: frontend mel band invalid"},
    };
    for (const Case& c : cases) {
        lines_.clear();
        MelFrontendConfig config;
        EXPECT_EQ(read(c.keys, config), AURALIS_STATUS_GGUF_LOAD_ERROR) << c.what;
        // Asserted, because the next line reads the first entry.
        ASSERT_EQ(lines_.size(), 1u) << c.what;
        // rfind from position 0 finds the text only at the very start, so this tests a prefix and
        // the log line may go on after it.
        EXPECT_EQ(lines_[0].rfind(c.message, 0), 0u) << c.what << ": " << lines_[0];
    }
}

// A missing context is the caller's mistake and has a status of its own, distinct from the load
// error that a bad file gives.
TEST_F(MelFrontendMetadata, NoFileContextIsAnInvalidArgument) {
    MelFrontendConfig config;
    EXPECT_EQ(auralis::read_mel_frontend_config(nullptr, "test", config), AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST_F(MelFrontendMetadata, TheRulesDecideRequiredKeysFallbacksAndPresence) {
    using auralis::optional_key;
    using auralis::required_key;
    // Required, optional with a fallback, and optional without one. The last two differ when the
    // key is absent: the fallback overwrites the field, while without one the field keeps what it
    // held.
    const auralis::FrontendKeyRules rules = {
        required_key(FrontendKey::kHopLength),      required_key(FrontendKey::kType),
        optional_key(FrontendKey::kMelNorm, "htk"), optional_key(FrontendKey::kCenter, false),
        optional_key(FrontendKey::kDither),         optional_key(FrontendKey::kNSamples),
    };
    FrontendKeys keys;
    // Values set beforehand show which fields are written: dither is in the file and becomes 0,
    // n_samples is absent without a fallback and stays at 480000.
    keys.dither = 0.5f;
    keys.n_samples = 480000;
    const auralis_status status = read_keys(
        [](fixture::GgufBuilder& b) {
            b.set_u32("stt.frontend.hop_length", 160)
                .set_str("stt.frontend.type", "log_mel")
                .set_f32("stt.frontend.dither", 0.0f)
                .set_u32("stt.frontend.num_mels", 80);  // no rule reads it
        },
        rules, keys);
    ASSERT_EQ(status, AURALIS_STATUS_OK);
    EXPECT_EQ(keys.hop_length, 160);
    EXPECT_EQ(keys.type, "log_mel");
    EXPECT_EQ(keys.mel_norm, "htk");
    EXPECT_FALSE(keys.center);
    EXPECT_EQ(keys.dither, 0.0f);
    EXPECT_EQ(keys.n_samples, 480000);
    // The file holds 80 for this key, but no rule names it, so the field stays at 0.
    EXPECT_EQ(keys.num_mels, 0);
    EXPECT_TRUE(keys.has(FrontendKey::kHopLength));
    EXPECT_TRUE(keys.has(FrontendKey::kDither));
    // has tells whether the file held the key, not whether the field has a value: mel_norm took
    // its fallback "htk" and still counts as absent.
    EXPECT_FALSE(keys.has(FrontendKey::kMelNorm));
    EXPECT_FALSE(keys.has(FrontendKey::kNSamples));
    EXPECT_FALSE(keys.has(FrontendKey::kNumMels));
}

TEST_F(MelFrontendMetadata, TheRulesDecideRangesAndStoredTypes) {
    using auralis::optional_key;
    using auralis::required_key;
    using auralis::Stored;
    // Each row reads a file through one single rule, so the result depends on that rule alone.
    struct Case {
        const char* what;
        auralis::FrontendKeyRule rule;
        std::function<void(fixture::GgufBuilder&)> keys;
        const char* message;  // empty: read
    };
    // Supplies the hop key's name, so a row states only the stored type and the value.
    const auto hop = [](auto set) { return [set](fixture::GgufBuilder& b) { set(b, "stt.frontend.hop_length"); }; };
    // Rows that differ in the rule alone show what the rule decides: a hop of 0 is refused by the
    // usual range and read with kOptionalSize, and a signed 160 is refused by default and read
    // with Stored::kEither. For a required key a wrong type gives the same message as an absent
    // key; an optional one has its own.
    const std::vector<Case> cases = {
        {"required and absent", required_key(FrontendKey::kHopLength), [](auto&) {},
         "test: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        {"usual range", required_key(FrontendKey::kHopLength), hop([](auto& b, auto k) { b.set_u32(k, 0); }),
         "test: stt.frontend.hop_length is 0; a hop must be within [1, 65536]"},
        {"range of the rule", required_key(FrontendKey::kHopLength, auralis::kOptionalSize),
         hop([](auto& b, auto k) { b.set_u32(k, 0); }), ""},
        {"signed where unsigned is stored", required_key(FrontendKey::kHopLength),
         hop([](auto& b, auto k) { b.set_i32(k, 160); }),
         "test: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        {"signed where either is stored", required_key(FrontendKey::kHopLength, auralis::kNoRange, Stored::kEither),
         hop([](auto& b, auto k) { b.set_i32(k, 160); }), ""},
        {"optional of another type", optional_key(FrontendKey::kHopLength, 160),
         hop([](auto& b, auto k) { b.set_f32(k, 160.0f); }),
         "test: optional KV \"stt.frontend.hop_length\" has wrong type"},
        {"stacking factor", required_key(FrontendKey::kLfrM), [](auto& b) { b.set_u32("stt.frontend.lfr_m", 0); },
         "test: stt.frontend.lfr_m is 0; a stacking factor"},
    };
    for (const Case& c : cases) {
        lines_.clear();
        // A new record for each case, so a key found in an earlier one cannot satisfy the has
        // check.
        FrontendKeys keys;
        const auralis_status status = read_keys(c.keys, {c.rule}, keys);
        // An empty message marks a rule that must accept the file; such a row is done after its
        // two checks and skips those on the log.
        if (*c.message == '\0') {
            EXPECT_EQ(status, AURALIS_STATUS_OK) << c.what;
            EXPECT_TRUE(keys.has(c.rule.key)) << c.what;
            continue;
        }
        EXPECT_EQ(status, AURALIS_STATUS_GGUF_LOAD_ERROR) << c.what;
        ASSERT_EQ(lines_.size(), 1u) << c.what;
        EXPECT_EQ(lines_[0].rfind(c.message, 0), 0u) << c.what << ": " << lines_[0];
    }
}

}  // namespace
