// Model loading through the public entry point: file sniffing of the three
// kinds, missing, short, truncated and corrupt files, the GGUF keys the
// loader needs, parameter checks, the role check, and the exception guard.
#include "runtime/loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auralis.h"
#include "fake_architecture.h"
#include "log_capture.h"

namespace {

// Base of the tests below that load files with the legacy hooks in place. Its load helper adds the
// out-pointer rule to each call, so tests that go through it needn't repeat that check for
// failures.
class LoaderTest : public fake::FakeArchTest {
protected:
    // Runs the public entry point with the out pointer preset to 0x1, an address no load returns,
    // so a failing call that forgets to write it is told apart from one that clears it to null.
    // Without a model argument the result goes to a local that is freed here on success; with one,
    // the caller owns the loaded model and must free it.
    auralis_status load(const std::string& file, auralis_model** model = nullptr,
                        const auralis_model_params* params = nullptr) {
        auralis_model* local = reinterpret_cast<auralis_model*>(0x1);  // must be cleared
        auralis_model** out = model != nullptr ? model : &local;
        *out = reinterpret_cast<auralis_model*>(0x1);
        const auralis_status status = auralis_model_load_file(file.c_str(), params, out);
        if (status != AURALIS_STATUS_OK) {
            EXPECT_EQ(*out, nullptr) << file;
        }
        // A failed load leaves nothing to free, and a model handed to the caller must survive this
        // return.
        if (model == nullptr && status == AURALIS_STATUS_OK) auralis_model_free(local);
        return status;
    }
};

// Each file must reach exactly one of the three hooks, which the fake counts separately. The magic
// alone leads to the whisper loader; only the full silero tag after it leads to the silero one.
TEST_F(LoaderTest, SniffsTheThreeFileKinds) {
    const std::string gguf = write_model("speech.gguf");
    const std::string whisper = path("model.bin");
    fixture::legacy_whisper_header(std::vector<int32_t>(11, 1)).write(whisper);
    const std::string magic_only = path("magic.bin");
    // Four bytes of magic and nothing more: there is no tag to read, and the file still has to go
    // to the whisper hook.
    fixture::ByteWriter().u32(fixture::kLegacyMagic).write(magic_only);
    const std::string silero = path("silero.gguf");  // the name does not matter
    fixture::legacy_silero_prefix().u32(0).write(silero);
    const std::string silero_other_tag = path("other.bin");
    // The count 10 matches the ten characters of "silero-8kx", so this tag is complete and differs
    // in its text only. Sharing the first letters with the silero tag must not be enough.
    fixture::ByteWriter().u32(fixture::kLegacyMagic).u32(10).text("silero-8kx").write(silero_other_tag);
    const std::string silero_short = path("short.bin");
    // Announces ten characters but holds six, so the file ends after 4 + 4 + 6 = 14 bytes, in the
    // middle of the tag. A short read has to count as no match rather than as an error.
    fixture::ByteWriter().u32(fixture::kLegacyMagic).u32(10).text("silero").write(silero_short);

    // The numbers are the calls expected at each hook, and they add up to one in each row.
    struct Case {
        std::string file;
        int gguf_loads, whisper_loads, silero_loads;
    };
    const Case cases[] = {
        {gguf, 1, 0, 0},   {whisper, 0, 1, 0},          {magic_only, 0, 1, 0},
        {silero, 0, 0, 1}, {silero_other_tag, 0, 1, 0}, {silero_short, 0, 1, 0},
    };
    for (const Case& c : cases) {
        // The counters add up over loads. Without the reset the gguf row's load_calls of 1 would
        // still stand in the whisper row, which expects 0.
        fake::behaviour() = fake::Behaviour{};
        EXPECT_EQ(load(c.file), AURALIS_STATUS_OK) << c.file;
        EXPECT_EQ(fake::behaviour().load_calls, c.gguf_loads) << c.file;
        EXPECT_EQ(fake::behaviour().legacy_whisper_calls, c.whisper_loads) << c.file;
        EXPECT_EQ(fake::behaviour().legacy_silero_calls, c.silero_loads) << c.file;
    }
}

// A model can load and still serve no speech session: the VAD role alone makes both the session
// and the capabilities call answer ROLE_NOT_SERVED, while the model stays valid and is freed at
// the end.
TEST_F(LoaderTest, LegacySileroKeepsItsVadRoleAndServesNoSession) {
    const std::string silero = path("silero.bin");
    fixture::legacy_silero_prefix().write(silero);
    auralis_model* model = nullptr;
    ASSERT_EQ(load(silero, &model), AURALIS_STATUS_OK);
    EXPECT_EQ(model->roles, AURALIS_ROLE_VAD);
    // Preset to a non-null value for the same reason as in load: a refused session must clear the
    // pointer, not leave it as it was.
    auralis_session* session = reinterpret_cast<auralis_session*>(0x1);
    EXPECT_EQ(auralis_session_init(model, nullptr, &session), AURALIS_STATUS_ROLE_NOT_SERVED);
    EXPECT_EQ(session, nullptr);
    auralis_capabilities caps;
    auralis_capabilities_init(&caps);
    EXPECT_EQ(auralis_model_get_capabilities(model, &caps), AURALIS_STATUS_ROLE_NOT_SERVED);
    auralis_model_free(model);
}

class LoaderWithoutLegacyTest : public fake::FakeArchTest {
protected:
    // The false is the whole difference in set-up from LoaderTest: with it the two legacy kinds
    // are refused, where the default fixture loads them.
    LoaderWithoutLegacyTest() : FakeArchTest(false) {}
};

// The refusals name whisper and silero_vad separately, so the kind has to be recognised before the
// loader finds that it has no hook for it. The status is NOT_IMPLEMENTED, not a format error,
// because the files themselves are well formed.
TEST_F(LoaderWithoutLegacyTest, LegacyFilesAreNotImplementedInThisBuild) {
    const std::string whisper = path("model.bin");
    fixture::legacy_whisper_header(std::vector<int32_t>(11, 1)).write(whisper);
    const std::string silero = path("silero.bin");
    fixture::legacy_silero_prefix().write(silero);
    const struct {
        std::string file;
        const char* line;
    } cases[] = {
        {whisper, "auralis_model_load_file: legacy whisper model files cannot be loaded by this build"},
        {silero, "auralis_model_load_file: legacy silero_vad model files cannot be loaded by this build"},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        auralis_model* model = nullptr;
        EXPECT_EQ(auralis_model_load_file(c.file.c_str(), nullptr, &model), AURALIS_STATUS_NOT_IMPLEMENTED) << c.file;
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError, c.line)) << c.file;
    }
}

TEST_F(LoaderTest, MissingShortAndCorruptFiles) {
    const std::string three_bytes = path("three.gguf");
    // The GGUF magic without its last letter, one byte short of the four needed to tell the kinds
    // apart.
    fixture::ByteWriter().u8('G').u8('G').u8('U').write(three_bytes);
    const std::string empty = path("empty.gguf");
    fixture::ByteWriter().write(empty);
    const std::string garbage = path("garbage.gguf");
    fixture::ByteWriter().text("this is not a model file at all").write(garbage);
    const std::string bad_version = path("version.gguf");
    // Correct magic and zero counts, so the version number is the only thing that can make the
    // parse fail.
    fixture::ByteWriter().text("GGUF").u32(99).u64(0).u64(0).write(bad_version);
    const std::string huge_counts = path("counts.gguf");
    // A valid version 3 header of 24 bytes that claims 2^64 - 1 tensors and as many keys. The
    // parse has to end in a format error despite counts that no file could hold.
    fixture::ByteWriter().text("GGUF").u32(3).u64(~0ull).u64(~0ull).write(huge_counts);

    // A file too short or unreadable to be told apart says why; a file that
    // does not parse is reported by the tensor library itself.
    const struct {
        // An empty line means that the log is not checked for that row, not that it must be
        // silent.
        std::string file;
        auralis_status status;
        std::string line;
    } cases[] = {
        {path("absent.gguf"), AURALIS_STATUS_FILE_NOT_FOUND, ""},
        {path("absent.bin"), AURALIS_STATUS_FILE_NOT_FOUND, ""},
        {three_bytes, AURALIS_STATUS_GGUF_LOAD_ERROR,
         "auralis_model_load_file: \"" + three_bytes + "\" holds 3 bytes, too few for a model file"},
        {empty, AURALIS_STATUS_GGUF_LOAD_ERROR,
         "auralis_model_load_file: \"" + empty + "\" holds 0 bytes, too few for a model file"},
        {garbage, AURALIS_STATUS_GGUF_LOAD_ERROR, ""},
        {bad_version, AURALIS_STATUS_GGUF_LOAD_ERROR, ""},
        {huge_counts, AURALIS_STATUS_GGUF_LOAD_ERROR, ""},
        {path(""), AURALIS_STATUS_GGUF_LOAD_ERROR,  // a folder: opens, reads nothing
         "auralis_model_load_file: \"" + path("") + "\" cannot be read"},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        EXPECT_EQ(load(c.file), c.status) << c.file;
        if (!c.line.empty()) {
            EXPECT_TRUE(log.has(auralis::kLogError, c.line)) << (log.lines().empty() ? "no line" : log.lines()[0].text);
        }
    }
    // The counters are not reset between rows, so this one check covers them all: no broken file
    // got as far as an architecture's load hook.
    EXPECT_EQ(fake::behaviour().load_calls, 0);
}

// Cuts a valid file at each length from 0 up to one byte before its tensor data. Lengths 0 to 3
// fail as too short and the longer ones in the parse, but the status is the same.
TEST_F(LoaderTest, EveryTruncationOfAValidFileFailsCleanly) {
    const std::string whole = write_model("whole.gguf", "fake_asr", [](fixture::GgufBuilder& b) {
        b.set_str("stt.variant", "tiny").set_arr_str("general.languages", {"en", "de"});
        // Eight floats, 32 bytes of data, put something behind the metadata; without a tensor the
        // data offset would not lie inside the file and the assertion below would stop the test.
        b.add_tensor("w", GGML_TYPE_F32, {4, 2}, fixture::Fill::random(1));
    });
    const std::vector<uint8_t> bytes = fixture::read_file(whole);
    // The loader reads metadata and tensor descriptions only (tensor data is
    // the weight loader's to check): a cut anywhere before the data is a
    // format error.
    gguf_init_params params{true, nullptr};
    // Opened with no_alloc and no ggml context to fill, so this reads the descriptions only. It
    // serves just to find where the data begins.
    gguf_context* ctx = gguf_init_from_file(whole.c_str(), params);
    ASSERT_NE(ctx, nullptr);
    const size_t data_offset = gguf_get_data_offset(ctx);
    gguf_free(ctx);
    // Also keeps the loop's iterators in range: each length is below data_offset and so below the
    // size of the vector.
    ASSERT_LT(data_offset, bytes.size());
    for (size_t length = 0; length < data_offset; ++length) {
        const std::string cut = path("cut.gguf");
        fixture::write_file(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(length)));
        auralis_model* model = nullptr;
        const auralis_status status = auralis_model_load_file(cut.c_str(), nullptr, &model);
        EXPECT_EQ(status, AURALIS_STATUS_GGUF_LOAD_ERROR) << "length " << length;
        EXPECT_EQ(model, nullptr);
    }
    EXPECT_EQ(fake::behaviour().load_calls, 0);
}

// Damages one byte at a time and leaves the rest intact. Which status comes back depends on what
// the byte belonged to, so the test accepts a set of them and insists only that status and pointer
// agree.
TEST_F(LoaderTest, FlippedBytesNeverCrash) {
    const std::string whole = write_model("whole.gguf", "fake_asr", [](fixture::GgufBuilder& b) {
        b.set_str("stt.variant", "tiny").set_arr_str("general.languages", {"en"});
    });
    const std::vector<uint8_t> bytes = fixture::read_file(whole);
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::vector<uint8_t> changed = bytes;
        // XOR with 0xFF inverts all eight bits, so the byte is sure to change: the leading 'G',
        // 0x47, becomes 0xB8 and breaks the magic.
        changed[i] ^= 0xFF;
        const std::string file = path("flipped.gguf");
        fixture::write_file(file, changed);
        auralis_model* model = nullptr;
        const auralis_status status = auralis_model_load_file(file.c_str(), nullptr, &model);
        EXPECT_TRUE(status == AURALIS_STATUS_OK || status == AURALIS_STATUS_GGUF_LOAD_ERROR ||
                    status == AURALIS_STATUS_UNSUPPORTED_ARCHITECTURE || status == AURALIS_STATUS_NOT_IMPLEMENTED)
            << "byte " << i << " status " << status;
        // Checks both directions: a model with an error status would be lost to callers, and OK
        // without a model would make them use null.
        EXPECT_EQ(model != nullptr, status == AURALIS_STATUS_OK);
        // Runs for failed loads too, where the pointer is null and the call has to do nothing.
        auralis_model_free(model);
    }
}

TEST_F(LoaderTest, ArchitectureAndVariantKeys) {
    fixture::GgufBuilder no_arch;
    no_arch.set_str("stt.variant", "x");
    no_arch.write(path("no_arch.gguf"));
    fixture::GgufBuilder int_arch;
    // The key is present but holds an integer, which must be reported differently from a missing
    // key.
    int_arch.set_u32("general.architecture", 7);
    int_arch.write(path("int_arch.gguf"));

    // Each refusal says why in one line; a file that loads says nothing.
    const struct {
        // A null variant_seen skips the hook checks, while "" demands that the hook ran and saw an
        // empty variant, as in a file without the key. The "Fake_asr" row shows that architecture
        // names are matched by case, and "%s%n" has to arrive unchanged, as text and not as a
        // format.
        std::string file;
        auralis_status status;
        const char* variant_seen;
        const char* line;
    } cases[] = {
        {path("no_arch.gguf"), AURALIS_STATUS_GGUF_LOAD_ERROR, nullptr,
         "auralis_model_load_file: the file has no general.architecture key"},
        {path("int_arch.gguf"), AURALIS_STATUS_GGUF_LOAD_ERROR, nullptr,
         "auralis_model_load_file: general.architecture is not a string"},
        {write_model("int_variant.gguf", "fake_asr", [](fixture::GgufBuilder& b) { b.set_i32("stt.variant", 3); }),
         AURALIS_STATUS_GGUF_LOAD_ERROR, nullptr, "auralis_model_load_file: stt.variant is not a string"},
        {write_model("capital.gguf", "Fake_asr"), AURALIS_STATUS_UNSUPPORTED_ARCHITECTURE, nullptr,
         "auralis_model_load_file: unknown architecture \"Fake_asr\""},
        {write_model("unknown.gguf", "wav2vec"), AURALIS_STATUS_UNSUPPORTED_ARCHITECTURE, nullptr,
         "auralis_model_load_file: unknown architecture \"wav2vec\""},
        {write_model("name_only.gguf", "fake_name_only"), AURALIS_STATUS_NOT_IMPLEMENTED, nullptr,
         "auralis_model_load_file: architecture \"fake_name_only\" cannot be loaded by this build"},
        {write_model("no_variant.gguf"), AURALIS_STATUS_OK, "", nullptr},
        {write_model("variant.gguf", "fake_asr", [](fixture::GgufBuilder& b) { b.set_str("stt.variant", "%s%n"); }),
         AURALIS_STATUS_OK, "%s%n", nullptr},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        // A value no row expects. Without it, the empty variant of the no_variant row could not be
        // told from a hook that never stored one.
        fake::behaviour().loaded_variant = "unset";
        auralis_model* model = nullptr;
        EXPECT_EQ(load(c.file, &model), c.status) << c.file;
        if (c.variant_seen != nullptr) {
            EXPECT_EQ(fake::behaviour().loaded_variant, c.variant_seen) << c.file;
            EXPECT_EQ(fake::behaviour().loaded_path, c.file);
        }
        if (c.line == nullptr) {
            // The streamed message is evaluated only when the check fails, and then there is a
            // first line to read.
            EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
        } else {
            // An assertion rather than an expectation, since the next checks index the first line.
            ASSERT_EQ(log.lines().size(), 1u) << c.file;
            EXPECT_EQ(log.lines()[0].level, auralis::kLogError);
            EXPECT_EQ(log.lines()[0].text, c.line);
        }
        auralis_model_free(model);
    }
}

TEST_F(LoaderTest, StringMetadataIsCopiedToTheModel) {
    auralis_model* model = nullptr;
    ASSERT_EQ(load(write_model("meta.gguf", "fake_asr",
                               [](fixture::GgufBuilder& b) {
                                   // The integer key "n" is there to be left out: the whole map is
                                   // compared, so an extra entry for it would fail the test. The
                                   // third expected string, general.architecture, comes from the
                                   // second argument of write_model.
                                   b.set_str("stt.variant", "v1").set_str("general.name", "Tiny").set_u32("n", 3);
                               }),
                   &model),
              AURALIS_STATUS_OK);
    const std::map<std::string, std::string> expected = {
        {"general.architecture", "fake_asr"}, {"general.name", "Tiny"}, {"stt.variant", "v1"}};
    EXPECT_EQ(model->metadata, expected);
    EXPECT_EQ(model->variant, "v1");
    auralis_model_free(model);
}

TEST_F(LoaderTest, ParameterChecks) {
    const std::string file = write_model("m.gguf");
    log_capture::LogCapture log;
    // Called directly, because load always supplies somewhere to write the model.
    EXPECT_EQ(auralis_model_load_file(file.c_str(), nullptr, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    auralis_model* model = reinterpret_cast<auralis_model*>(0x1);
    // Even a null path must clear the out pointer before the call returns.
    EXPECT_EQ(auralis_model_load_file(nullptr, nullptr, &model), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(model, nullptr);

    // -1 and 7 lie just outside the accepted requests, whose ends 0 and 6 are tried in the next
    // loop.
    for (const int32_t backend : {-1, 7, 1000, INT32_MIN}) {
        log.clear();
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = backend;
        EXPECT_EQ(load(file, nullptr, &params), AURALIS_STATUS_INVALID_ARGUMENT) << backend;
        EXPECT_TRUE(
            log.has(auralis::kLogError, "auralis_model_load_file: invalid backend request " + std::to_string(backend)));
    }
    for (const int32_t backend : {0, 1, 3, 6}) {
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = backend;
        EXPECT_EQ(load(file, nullptr, &params), AURALIS_STATUS_OK) << backend;
        // The hook must receive the request as given, not a backend the loader has already chosen
        // in its place.
        EXPECT_EQ(fake::behaviour().model_params.backend, backend);
    }
    // Null params must reach the hook as the defaults.
    EXPECT_EQ(load(file), AURALIS_STATUS_OK);
    EXPECT_EQ(fake::behaviour().model_params.backend, AURALIS_BACKEND_AUTO);
    EXPECT_FALSE(fake::behaviour().model_params.no_mmap);
}

TEST_F(LoaderTest, RoleCheck) {
    const struct {
        // The roles value is written into the file for the fake to read. With 0, fake_asr still
        // ends up with the ASR role and fake_vad with none, which is refused. The messages print
        // the bits: VAD 0x8 with LANGID 0x4 gives 0xc, and that model is refused for its VAD bit
        // although LANGID alone would load. roles_after is looked at only when the load succeeds.
        const char* architecture;
        uint32_t roles;
        auralis_status status;
        uint32_t roles_after;
        const char* phrase;
    } cases[] = {
        {"fake_asr", 0, AURALIS_STATUS_OK, AURALIS_ROLE_ASR, nullptr},
        {"fake_asr", AURALIS_ROLE_ASR, AURALIS_STATUS_OK, AURALIS_ROLE_ASR, nullptr},
        {"fake_asr", 0x10, AURALIS_STATUS_NOT_IMPLEMENTED, 0, "arch 'fake_asr' sets an unknown role bit (roles 0x10)"},
        {"fake_asr", AURALIS_ROLE_VAD, AURALIS_STATUS_NOT_IMPLEMENTED, 0,
         "arch 'fake_asr' sets the VAD role without a vad ops table (roles 0x8)"},
        {"fake_vad", 0, AURALIS_STATUS_NOT_IMPLEMENTED, 0, "arch 'fake_vad' serves no role (roles 0x0)"},
        {"fake_vad", AURALIS_ROLE_VAD, AURALIS_STATUS_OK, AURALIS_ROLE_VAD, nullptr},
        {"fake_vad", AURALIS_ROLE_ASR, AURALIS_STATUS_NOT_IMPLEMENTED, 0,
         "arch 'fake_vad' sets the ASR role without init_context / run hooks (roles 0x1)"},
        {"fake_vad", AURALIS_ROLE_DIARIZE, AURALIS_STATUS_NOT_IMPLEMENTED, 0,
         "arch 'fake_vad' sets the DIARIZE role without a diarize ops table (roles 0x2)"},
        {"fake_analysis", AURALIS_ROLE_DIARIZE | AURALIS_ROLE_LANGID, AURALIS_STATUS_OK,
         AURALIS_ROLE_DIARIZE | AURALIS_ROLE_LANGID, nullptr},
        {"fake_analysis", AURALIS_ROLE_LANGID, AURALIS_STATUS_OK, AURALIS_ROLE_LANGID, nullptr},
        {"fake_analysis", AURALIS_ROLE_VAD | AURALIS_ROLE_LANGID, AURALIS_STATUS_NOT_IMPLEMENTED, 0,
         "arch 'fake_analysis' sets the VAD role without a vad ops table (roles 0xc)"},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        const std::string file = write_model("roles.gguf", c.architecture,
                                             [&](fixture::GgufBuilder& b) { b.set_u32(fake::kRolesKey, c.roles); });
        // The count runs on over the rows, so only the difference says what this load freed.
        const int freed_before = fake::behaviour().models_freed;
        auralis_model* model = nullptr;
        EXPECT_EQ(load(file, &model), c.status) << c.architecture << " " << c.roles;
        if (c.status == AURALIS_STATUS_OK) {
            EXPECT_EQ(model->roles, c.roles_after);
            auralis_model_free(model);
        } else {
            EXPECT_TRUE(log.has(auralis::kLogError, std::string("auralis_model_load_file: ") + c.phrase))
                << (log.lines().empty() ? "no line" : log.lines().front().text);
            // The roles are checked on a model the hook has already built, so a refusal has to
            // destroy it before returning.
            EXPECT_EQ(fake::behaviour().models_freed, freed_before + 1) << "the refused model is freed";
        }
    }
    EXPECT_EQ(auralis::validate_roles(nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);
}

TEST_F(LoaderTest, HookFailuresAndThrowsLeaveNothingBehind) {
    const std::string file = write_model("m.gguf");
    const struct {
        // The first three values after the name program the fake, and status is what the caller
        // must see. In the throwing rows the hook's status is OK, so the error comes from the
        // exception alone: bad_alloc becomes OUT_OF_MEMORY, and the others BACKEND_ERROR.
        const char* what;
        fake::Throw throws;
        bool builds;
        auralis_status hook_status;
        auralis_status status;
        const char* message;
    } cases[] = {
        {"bad_alloc", fake::Throw::kBadAlloc, true, AURALIS_STATUS_OK, AURALIS_STATUS_OUT_OF_MEMORY,
         "auralis_model_load_file: out of memory"},
        {"runtime_error", fake::Throw::kRuntimeError, true, AURALIS_STATUS_OK, AURALIS_STATUS_BACKEND_ERROR,
         "auralis_model_load_file: caught backend exception: fake failure"},
        {"unknown throw", fake::Throw::kUnknown, false, AURALIS_STATUS_OK, AURALIS_STATUS_BACKEND_ERROR,
         "auralis_model_load_file: caught unknown backend exception"},
        {"failure with half a model", fake::Throw::kNothing, true, AURALIS_STATUS_GGUF_LOAD_ERROR,
         AURALIS_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"success without a model", fake::Throw::kNothing, false, AURALIS_STATUS_OK, AURALIS_STATUS_NOT_IMPLEMENTED,
         "the 'fake_asr' loader reported success without a model"},
    };
    for (const auto& c : cases) {
        // Has to come before the settings below, which it would wipe out. It also returns
        // models_freed to zero, so the last check can compare plain numbers: 1 for the failure
        // with half a model, whose model the loader must free itself, and 0 for the other rows.
        fake::behaviour() = fake::Behaviour{};
        fake::behaviour().load_throws = c.throws;
        fake::behaviour().load_builds_model = c.builds;
        fake::behaviour().load_status = c.hook_status;
        log_capture::LogCapture log;
        auralis_model* model = nullptr;
        EXPECT_EQ(load(file, &model), c.status) << c.what;
        EXPECT_EQ(model, nullptr);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << c.what;
        }
        // A throw after the hook built a model would leak it: the fake throws
        // before it builds, so nothing is left over in any case.
        EXPECT_EQ(fake::behaviour().models_freed, c.builds && c.throws == fake::Throw::kNothing ? 1 : 0) << c.what;
    }
}

TEST_F(LoaderTest, ATeardownThrowIsContained) {
    auralis_model* model = nullptr;
    ASSERT_EQ(load(write_model("m.gguf"), &model), AURALIS_STATUS_OK);
    // Set only after the load has succeeded, so that the throw can come from nowhere but the
    // model's destruction.
    fake::behaviour().model_destructor_throws = fake::Throw::kRuntimeError;
    log_capture::LogCapture log;
    // The exception must not leave this call: the test would end here if it did. It is reported as
    // a warning, as the function has no status to return it in.
    auralis_model_free(model);
    EXPECT_TRUE(
        log.has(auralis::kLogWarning, "auralis_model_free: caught backend exception during teardown: fake failure"));
    // Null is accepted and does nothing, which the loops above rely on when they free after a
    // failed load.
    auralis_model_free(nullptr);
}

}  // namespace
