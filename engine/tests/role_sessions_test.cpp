// Sessions of the analysis roles: which model and record get one (the role
// bit, the table, its create slot and what it makes), what the runtime
// attaches, and that a voice-activity session starts its stream once.
#include "runtime/role_sessions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "log_capture.h"
#include "runtime/model.h"
#include "runtime/role_ops.h"

namespace {

// Opens and frees analysis-role sessions on models assembled in memory, so neither a model file
// nor a backend takes part. The fake create and reset hooks sit in constant arch_ops records and
// write to one shared tally, which each test blanks before it opens anything. A table test frees
// each session at once and compares status, tally and log; a second test keeps two sessions open
// to read the fields set on them. The tally is a plain unsynchronised static, so the code relies
// on running on one thread.
struct Seen {
    int created = 0;
    int resets = 0;
    int freed = 0;
    // The model pointer found on the session when the reset hook ran; it stays null while no reset
    // has happened.
    const auralis_model* model_at_reset = nullptr;
};

// The hooks are plain function pointers without a user argument, so they reach the tally through
// this function-local static.
Seen& seen() {
    static Seen instance;
    return instance;
}

template <class Base>
struct FakeRoleSession : Base {
    // Counts deletions. The override compiles only because Base has a virtual destructor, so
    // deleting through a Base pointer arrives here as well.
    ~FakeRoleSession() override { ++seen().freed; }
};

template <class Base>
Base* make_session() {
    ++seen().created;
    return new FakeRoleSession<Base>();
}

// Mimics a failed allocation. It leaves the created count alone, so its cases expect zero created
// and zero freed.
template <class Base>
Base* make_nothing() {
    return nullptr;
}

void reset_vad(auralis_vad_session* session) {
    ++seen().resets;
    // Copied at the moment of the reset, because a look at the session after opening could not
    // tell whether the model was attached before or after this call.
    seen().model_at_reset = session->model;
}

const auralis_vad_ops kVad{.create_session = &make_session<auralis_vad_session>, .reset_state = &reset_vad};
// The create slot keeps its default while the reset slot is filled, so a refusal here depends on
// the create slot alone.
const auralis_vad_ops kVadWithoutCreate{.reset_state = &reset_vad};
// The reset hook is present on purpose: zero resets in its case shows that a null session is never
// passed on to it.
const auralis_vad_ops kVadOutOfMemory{.create_session = &make_nothing<auralis_vad_session>, .reset_state = &reset_vad};
const auralis_langid_ops kLangid{.create_session = &make_session<auralis_langid_session>};
const auralis_diarize_ops kDiarize{.create_session = &make_session<auralis_diarize_session>};
const auralis_langid_ops kLangidOutOfMemory{.create_session = &make_nothing<auralis_langid_session>};

const auralis::arch_ops kAnalysis{
    .name = "analysis", .diarize_ops = &kDiarize, .langid_ops = &kLangid, .vad_ops = &kVad};
const auralis::arch_ops kNoTables{.name = "bare"};
const auralis::arch_ops kNoCreate{.name = "no_create", .vad_ops = &kVadWithoutCreate};
const auralis::arch_ops kOutOfMemory{
    .name = "exhausted", .langid_ops = &kLangidOutOfMemory, .vad_ops = &kVadOutOfMemory};

constexpr uint32_t kAllAnalysisRoles = AURALIS_ROLE_DIARIZE | AURALIS_ROLE_LANGID | AURALIS_ROLE_VAD;

// Only its address matters to the test, which compares it with the pointer stored in the session.
bool stop_never(void*) { return false; }

// Opens a session of the role the out type names; frees it again.
template <class Session>
auralis_status open_and_free(auralis_model* model, const auralis::RoleSessionOptions& options) {
    // A deliberately bogus non-null start value. A failed open has to overwrite it with null,
    // otherwise the check below fails and the free call receives a wild pointer.
    Session* session = reinterpret_cast<Session*>(0x1);
    const auralis_status status = auralis::open_role_session(model, options, &session);
    EXPECT_EQ(session != nullptr, status == AURALIS_STATUS_OK);
    // Runs after failures too, where the pointer is null, so free_role_session has to accept null.
    auralis::free_role_session(session);
    return status;
}

TEST(RoleSessions, WhoGetsASession) {
    using Open = std::function<auralis_status(auralis_model*)>;
    const auralis::RoleSessionOptions options;
    // The three lambdas differ only in the session type, and that type selects the role being
    // opened. They hold options by reference, so it must outlive them.
    const Open vad = [&](auralis_model* m) { return open_and_free<auralis_vad_session>(m, options); };
    const Open langid = [&](auralis_model* m) { return open_and_free<auralis_langid_session>(m, options); };
    const Open diarize = [&](auralis_model* m) { return open_and_free<auralis_diarize_session>(m, options); };
    const struct {
        const char* what;
        const auralis::arch_ops* record;
        uint32_t roles;
        Open open;
        auralis_status status;
        int created;
        // Defaults to zero, so a row that leaves it out also asserts that no stream was started.
        int resets = 0;
    } cases[] = {
        {"vad", &kAnalysis, kAllAnalysisRoles, vad, AURALIS_STATUS_OK, 1, 1},
        {"language id", &kAnalysis, kAllAnalysisRoles, langid, AURALIS_STATUS_OK, 1},
        {"diarization", &kAnalysis, kAllAnalysisRoles, diarize, AURALIS_STATUS_OK, 1},
        {"a speech model asked for vad", &kAnalysis, AURALIS_ROLE_ASR, vad, AURALIS_STATUS_ROLE_NOT_SERVED, 0},
        {"a vad model asked for language id", &kAnalysis, AURALIS_ROLE_VAD, langid, AURALIS_STATUS_ROLE_NOT_SERVED, 0},
        {"role bit without a table", &kNoTables, kAllAnalysisRoles, diarize, AURALIS_STATUS_NOT_IMPLEMENTED, 0},
        {"table without a create slot", &kNoCreate, AURALIS_ROLE_VAD, vad, AURALIS_STATUS_NOT_IMPLEMENTED, 0},
        {"no record at all", nullptr, AURALIS_ROLE_VAD, vad, AURALIS_STATUS_NOT_IMPLEMENTED, 0},
        {"vad table made nothing", &kOutOfMemory, AURALIS_ROLE_VAD, vad, AURALIS_STATUS_OUT_OF_MEMORY, 0},
        {"language table made nothing", &kOutOfMemory, AURALIS_ROLE_LANGID, langid, AURALIS_STATUS_OUT_OF_MEMORY, 0},
        {"no model", nullptr, 0, [&](auralis_model*) { return open_and_free<auralis_vad_session>(nullptr, options); },
         AURALIS_STATUS_INVALID_ARGUMENT, 0},
    };
    for (const auto& c : cases) {
        // Without this, counts from earlier rows would add up and the exact comparisons below
        // would fail from the second successful row on.
        seen() = Seen{};
        auralis_model model;
        model.ops = c.record;
        model.roles = c.roles;
        log_capture::LogCapture log;
        EXPECT_EQ(c.open(&model), c.status) << c.what;
        EXPECT_EQ(seen().created, c.created) << c.what;
        EXPECT_EQ(seen().freed, c.created) << c.what << ": every session made is freed";
        EXPECT_EQ(seen().resets, c.resets) << c.what << ": only an opened VAD session starts a stream";
        // Compared in both directions: the line must appear for the out-of-memory rows and must be
        // absent for all others.
        EXPECT_EQ(log.has(auralis::kLogError, "out of memory"), c.status == AURALIS_STATUS_OUT_OF_MEMORY) << c.what;
    }
    auralis_model model;
    model.ops = &kAnalysis;
    model.roles = kAllAnalysisRoles;
    // The model is valid here, so the null out pointer is the only reason to refuse. The cast
    // gives the null its session type, which a bare nullptr lacks.
    EXPECT_EQ(auralis::open_role_session(&model, options, static_cast<auralis_vad_session**>(nullptr)),
              AURALIS_STATUS_INVALID_ARGUMENT);
    auralis::free_role_session(nullptr);
}

TEST(RoleSessions, TheRuntimeAttachesModelThreadsAndAbortCallback) {
    seen() = Seen{};
    auralis_model model;
    model.ops = &kAnalysis;
    model.roles = kAllAnalysisRoles;
    int user_data = 0;
    const auralis::RoleSessionOptions options{.n_threads = 3, .abort_cb = &stop_never, .abort_user_data = &user_data};

    auralis_vad_session* vad = nullptr;
    ASSERT_EQ(auralis::open_role_session(&model, options, &vad), AURALIS_STATUS_OK);
    EXPECT_EQ(seen().resets, 1) << "a VAD session starts its first stream once";
    EXPECT_EQ(seen().model_at_reset, &model) << "the model is attached before the stream starts";
    auralis_diarize_session* diarize = nullptr;
    ASSERT_EQ(auralis::open_role_session(&model, options, &diarize), AURALIS_STATUS_OK);
    // Still 1 after the second open: the count would be 2 if opening the diarization session had
    // also run a reset.
    EXPECT_EQ(seen().resets, 1) << "only VAD sessions are reset";
    // Both pointers are converted to their common base, so one loop checks the shared fields of
    // two different session types.
    for (const auralis::SessionCore* session :
         {static_cast<const auralis::SessionCore*>(vad), static_cast<const auralis::SessionCore*>(diarize)}) {
        EXPECT_EQ(session->model, &model);
        EXPECT_EQ(session->n_threads, 3);
        EXPECT_EQ(session->abort_cb, &stop_never);
        EXPECT_EQ(session->abort_user_data, &user_data);
        EXPECT_FALSE(session->aborted);
    }
    // Freed while the model is still in scope, since both sessions hold a pointer to it.
    auralis::free_role_session(vad);
    auralis::free_role_session(diarize);
    EXPECT_EQ(seen().freed, 2);
}

}  // namespace
