// Fake architectures for driving loading, sessions, the run path and the API
// guards before (and independently of) any real architecture. A fixture file
// names one of them in general.architecture; the fake load hook reads its
// capabilities from the file with the engine's own readers, and a shared
// Behaviour record says what the hooks do and records what they saw.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

#include "api/arch_table.h"
#include "auralis.h"
#include "base/gguf_readers.h"
#include "gguf_fixture.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/model_readers.h"
#include "runtime/role_ops.h"
#include "runtime/session.h"
#include "text/tokenizer.h"

namespace fake {

// Puts fake architecture records in place of the real table, with hooks that obey and report to
// one process-wide Behaviour. A test sets the outcomes it wants, calls the public API, then reads
// the counters and the copied parameters. Loading goes from load to build_model, which fills the
// model from the file's keys, and load then attaches the record found under the file's
// architecture name. init_context ties a session to that model and run fills the session with
// fixed results. FakeArchTest resets the shared state first, so tests in one process must not
// overlap.
enum class Throw { kNothing, kBadAlloc, kRuntimeError, kUnknown };

inline void throw_if(Throw what) {
    switch (what) {
        case Throw::kNothing: return;
        case Throw::kBadAlloc: throw std::bad_alloc();
        case Throw::kRuntimeError: throw std::runtime_error("fake failure");
        // An int does not derive from std::exception, so a guard that catches only that base lets
        // it through; this case needs a catch-all.
        case Throw::kUnknown: throw 42;
    }
}

// The defaults describe a plain success with nothing recorded, so assigning a fresh object resets
// outcomes and counters together. The parameter structs are shallow copies: a pointer in them,
// such as run_params.language, is valid only while the caller's string lives.
struct Behaviour {
    // What the hooks do.
    auralis_status load_status = AURALIS_STATUS_OK;
    // When false, load returns load_status without touching *out; with an OK status that is a
    // success that delivers no model.
    bool load_builds_model = true;
    Throw load_throws = Throw::kNothing;
    auralis_status init_status = AURALIS_STATUS_OK;
    // Independent of init_status, so a failing status can come with a session already stored in
    // *out, and an OK status with none.
    bool init_builds_session = true;
    Throw init_throws = Throw::kNothing;
    auralis_status run_status = AURALIS_STATUS_OK;
    Throw run_throws = Throw::kNothing;
    std::string run_text = "hello";
    auralis_status validate_status = AURALIS_STATUS_OK;
    uint32_t accepted_tag = AURALIS_TAG_WHRN;
    Throw model_destructor_throws = Throw::kNothing;

    // What the hooks saw.
    int load_calls = 0;
    int legacy_whisper_calls = 0;
    int legacy_silero_calls = 0;
    int init_calls = 0;
    int run_calls = 0;
    int validate_calls = 0;
    int run_ends = 0;
    int models_freed = 0;
    int sessions_freed = 0;
    std::string loaded_path;
    std::string loaded_variant;
    auralis_model_params model_params{};
    auralis_session_params session_params{};
    auralis_run_params run_params{};
    int32_t run_samples = 0;
};

// A local static in an inline function is one object for the whole program, built on first use, so
// hooks and tests see the same record.
inline Behaviour& behaviour() {
    static Behaviour instance;
    return instance;
}

struct FakeModel : auralis_model {
    // Destructors are noexcept by default, and a throw from one would then end in std::terminate;
    // noexcept(false) lets the exception reach the caller. The count is raised first, so it
    // includes a model whose destructor throws.
    ~FakeModel() noexcept(false) override {
        ++behaviour().models_freed;
        throw_if(behaviour().model_destructor_throws);
    }
    // A file with tokenizer.ggml.* keys gives the model a tokenizer.
    const auralis::Tokenizer* tokenizer() const override { return has_vocabulary ? &vocabulary : nullptr; }
    auralis::Tokenizer vocabulary;
    // Set only after vocabulary.load succeeds, so tokenizer() does not hand out a vocabulary that
    // failed to load.
    bool has_vocabulary = false;
};

struct FakeSession : auralis_session {
    ~FakeSession() override { ++behaviour().sessions_freed; }
    void on_run_end() override { ++behaviour().run_ends; }
};

// Keys the fake loader reads besides the common ones.
inline constexpr const char* kTimestampsKey = "stt.fake.timestamps";
inline constexpr const char* kFeaturesKey = "stt.fake.features";
inline constexpr const char* kRolesKey = "stt.fake.roles";

// The model is published through *out before any key is read. An error return therefore leaves a
// partly filled model that is still reachable, and that has to be freed on failure as well.
inline auralis_status build_model(const gguf_context* gguf, const std::string& variant, auralis_model** out) {
    auto* model = new FakeModel();
    *out = model;
    model->variant = variant.empty() ? "fake-default" : variant;
    model->backend_name = "CPU";
    model->caps.sample_rate = 16000;
    model->load_us = 1500;
    // The legacy loaders pass no metadata; their models keep the fixed values above and the
    // initial values of everything else.
    if (gguf == nullptr) return AURALIS_STATUS_OK;
    int32_t timestamps = AURALIS_TIMESTAMPS_TOKEN;
    auralis_status status = auralis::gguf_opt_i32(gguf, kTimestampsKey, "fake", AURALIS_TIMESTAMPS_TOKEN, timestamps);
    if (status != AURALIS_STATUS_OK) return status;
    model->caps.timestamps = timestamps;
    uint32_t features = 0;
    // The result is not checked: the 0 set beforehand stands when the file has no such key. The
    // roles below are read the same way.
    auralis::gguf_get_u32(gguf, kFeaturesKey, features);
    model->features = features;
    uint32_t roles = 0;
    auralis::gguf_get_u32(gguf, kRolesKey, roles);
    model->roles = roles;
    // gguf_find_key gives a negative index for a missing key, so a file without a vocabulary still
    // loads, just without a tokenizer.
    if (gguf_find_key(gguf, "tokenizer.ggml.model") >= 0) {
        status = model->vocabulary.load(gguf);
        if (status != AURALIS_STATUS_OK) return status;
        model->has_vocabulary = true;
    }
    status = auralis::read_capability_flags(gguf, &model->caps);
    if (status != AURALIS_STATUS_OK) return status;
    return auralis::read_language_lists(gguf, model);
}

// Declared ahead because the records below take its address, while its definition comes after
// them.
inline auralis_status load(const auralis::ModelFile* file, const auralis_model_params* params, auralis_model** out);

inline auralis_status init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    Behaviour& b = behaviour();
    ++b.init_calls;
    b.session_params = *params;
    if (b.init_builds_session) {
        auto* session = new FakeSession();
        session->model = model;
        session->n_threads = params->n_threads;
        session->n_ctx = params->n_ctx;
        session->kv_type = params->kv_type;
        *out = session;
    }
    // Thrown after the session is stored in *out, so a test can combine a built session with an
    // exception or a failing status and watch sessions_freed.
    throw_if(b.init_throws);
    return b.init_status;
}

// Fills each result list with one item spanning 10 to 20 ms, with matching counts: the word has
// one token, the segment one word and one token. The lists are appended to and not emptied here,
// so clearing them between runs is up to the caller.
inline auralis_status run(auralis_session* session, const float* /*pcm*/, int32_t n_samples,
                          const auralis_run_params* params) {
    Behaviour& b = behaviour();
    ++b.run_calls;
    b.run_params = *params;
    b.run_samples = n_samples;
    // The call and its parameters are recorded by now, but nothing has been written to the
    // session, so a throwing run leaves its earlier contents alone.
    throw_if(b.run_throws);
    session->text = b.run_text;
    // Differs from text by its markers, so a getter that returns the wrong one of the two is
    // noticed.
    session->raw_text = "<s>" + b.run_text + "</s>";
    session->language = params->language != nullptr ? params->language : "en";
    session->timestamps = AURALIS_TIMESTAMPS_WORD;
    auralis_token token;
    token.id = 7;
    token.text = b.run_text;
    token.confidence = 0.5f;
    token.start_ms = 10;
    token.end_ms = 20;
    session->tokens.push_back(token);
    auralis_word word;
    word.text = b.run_text;
    word.start_ms = 10;
    word.end_ms = 20;
    word.n_tokens = 1;
    session->words.push_back(word);
    auralis_segment segment;
    segment.text = b.run_text;
    segment.start_ms = 10;
    segment.end_ms = 20;
    segment.n_words = 1;
    segment.n_tokens = 1;
    segment.speaker = 2;
    session->segments.push_back(segment);
    session->speaker_turns.push_back(auralis_speaker_turn{10, 20, 2, 0.75f});
    // The three timings differ from each other, so swapped fields show up.
    session->frontend_us = 1000;
    session->encode_us = 2500;
    session->decode_us = 4000;
    // Set whatever run_status says: a truncated or failing run also leaves results marked valid.
    session->valid = true;
    if (b.run_status == AURALIS_STATUS_OUTPUT_TRUNCATED) session->truncated = true;
    return b.run_status;
}

inline auralis_status validate_run(auralis_session* /*session*/, const auralis_run_params* /*params*/) {
    ++behaviour().validate_calls;
    return behaviour().validate_status;
}

// Both the kind and the tag must match; the model is not consulted. By default only
// AURALIS_TAG_WHRN in the run kind is accepted.
inline bool accepts_extension(const auralis_model* /*model*/, int32_t kind, uint32_t tag) {
    return kind == auralis::kExtensionRun && tag == behaviour().accepted_tag;
}

// Stand-ins for the role tables: only their presence is checked.
inline const auralis_vad_ops kVadTable{};
inline const auralis_diarize_ops kDiarizeTable{};
inline const auralis_langid_ops kLangidTable{};

// The only one of the four records with session and run hooks. Members left out of a designated
// initialiser keep their defaults, which is how the other records lack those abilities.
inline const auralis::arch_ops kAsr{
    .name = "fake_asr",
    .load_model = &load,
    .init_context = &init_context,
    .run = &run,
    .accepts_extension = &accepts_extension,
    .validate_run = &validate_run,
};
inline const auralis::arch_ops kVad{
    .name = "fake_vad",
    .load_model = &load,
    .vad_ops = &kVadTable,
};
inline const auralis::arch_ops kAnalysis{
    .name = "fake_analysis",
    .load_model = &load,
    .diarize_ops = &kDiarizeTable,
    .langid_ops = &kLangidTable,
};
// Names no load hook, so a file of this architecture is found in the table but has nothing to load
// it with.
inline const auralis::arch_ops kNameOnly{.name = "fake_name_only"};

// Arguments are recorded before anything can fail, so a test can inspect them after a throw or an
// error. load_status is returned last, which lets a failing status arrive together with a complete
// model.
inline auralis_status load(const auralis::ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    Behaviour& b = behaviour();
    ++b.load_calls;
    b.model_params = *params;
    b.loaded_path = file->path;
    b.loaded_variant = file->variant;
    throw_if(b.load_throws);
    if (!b.load_builds_model) return b.load_status;
    const auralis_status status = build_model(file->gguf, file->variant, out);
    if (status != AURALIS_STATUS_OK) return status;
    // kAsr, kVad and kAnalysis share this hook, so the record has to be looked up by the
    // architecture the file names; a fixed record would give some models the wrong operations.
    const auralis::arch_ops* record = auralis::find_arch(auralis::active_arch_table(), file->architecture.c_str());
    (*out)->ops = record;
    return b.load_status;
}

inline auralis_status load_whisper_bin(const char* /*path*/, const auralis_model_params* params, auralis_model** out) {
    ++behaviour().legacy_whisper_calls;
    behaviour().model_params = *params;
    const auralis_status status = build_model(nullptr, "", out);
    (*out)->ops = &kAsr;
    return status;
}

// There is no metadata to take roles from, so the role is set here, and the record is always kVad.
inline auralis_status load_silero_legacy(const char* /*path*/, const auralis_model_params* /*params*/,
                                         auralis_model** out) {
    ++behaviour().legacy_silero_calls;
    const auralis_status status = build_model(nullptr, "", out);
    (*out)->ops = &kVad;
    (*out)->roles = AURALIS_ROLE_VAD;
    return status;
}

inline const auralis::arch_ops* const kRecords[] = {&kAsr, &kVad, &kAnalysis, &kNameOnly};

// Installs the fake architectures (and, optionally, the fake legacy loaders)
// and resets the behaviour; removes them again at the end of the test.
class FakeArchTest : public ::testing::Test {
protected:
    // Passing false leaves both legacy loader slots null, for tests of an engine built without
    // them.
    explicit FakeArchTest(bool with_legacy_loaders = true)
        : table_{std::span<const auralis::arch_ops* const>(kRecords), with_legacy_loaders ? &load_whisper_bin : nullptr,
                 with_legacy_loaders ? &load_silero_legacy : nullptr},
          scope_(table_) {
        behaviour() = Behaviour{};
        folder_ = fixture::temp_folder("fake_arch");
    }
    ~FakeArchTest() override { std::filesystem::remove_all(folder_); }

    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    // A model file of the named architecture; `more` adds keys.
    template <class More>
    std::string write_model(const std::string& name, const std::string& architecture, More&& more) const {
        fixture::GgufBuilder builder;
        builder.set_str("general.architecture", architecture);
        more(builder);
        const std::string file = path(name);
        builder.write(file);
        return file;
    }
    std::string write_model(const std::string& name, const std::string& architecture = "fake_asr") const {
        return write_model(name, architecture, [](fixture::GgufBuilder&) {});
    }

    // Loads a fake model file, failing the test when it does not load.
    auralis_model* load_ok(const std::string& file) const {
        // The caller owns the returned model. ASSERT macros need a void function, so this uses
        // EXPECT: after a failed load the test goes on and may receive null.
        auralis_model* model = nullptr;
        EXPECT_EQ(auralis_model_load_file(file.c_str(), nullptr, &model), AURALIS_STATUS_OK);
        return model;
    }

private:
    // table_ must stay before scope_: members are built in declaration order and destroyed in
    // reverse, so the scope starts from a finished table and ends before that table is gone.
    auralis::ArchTable table_;
    auralis::ScopedArchTable scope_;
    std::string folder_;
};

}  // namespace fake
