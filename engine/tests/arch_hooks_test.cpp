// The frames of the architectures' load and session hooks: a load hook hands
// out a model only when the architecture filled it completely, and frees it
// otherwise; a session hook copies the caller's parameters (n_ctx only from
// a record long enough to hold it) before the architecture's own set-up, and
// hands out nothing when that set-up fails.
#include "runtime/arch_hooks.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "auralis.h"
#include "runtime/model.h"
#include "runtime/session.h"

namespace {

// Both tables are empty and differ only in address, which is what lets a test present a model as
// belonging to another architecture.
const auralis::arch_ops kOps{};
const auralis::arch_ops kOtherOps{};

// Counts live instances, so a test can tell whether a frame destroyed the object it had made. The
// base destructor is virtual, as override requires, so deleting through an auralis_model pointer
// also lowers the count.
struct CountedModel : auralis_model {
    CountedModel() { ++alive; }
    ~CountedModel() noexcept(false) override { --alive; }
    static inline int alive = 0;
    int32_t backend_seen = -1;
    std::string path_seen;
};

struct CountedSession : auralis_session {
    CountedSession() { ++alive; }
    ~CountedSession() noexcept(false) override { --alive; }
    static inline int alive = 0;
};

// A fill that records what it was given and answers `status`.
auto recording_fill(auralis_status status) {
    // The status is captured by value because the lambda outlives this call. The arguments are
    // recorded even when the answer is a failure.
    return [status](CountedModel& model, const auralis::ModelFile& file, const auralis_model_params& params) {
        model.backend_seen = params.backend;
        model.path_seen = file.path;
        return status;
    };
}

class LoadFrame : public ::testing::Test {
protected:
    // The empty GGUF context gives the frame a non-null handle without any file on disk. The
    // counter is static and is reset so that no test inherits another's count.
    void SetUp() override {
        file_.path = "frame.gguf";
        file_.gguf = gguf_init_empty();
        CountedModel::alive = 0;
    }

    auralis::ModelFile file_;
};

TEST_F(LoadFrame, HandsOutOnlyAModelItsArchitectureFilled) {
    auralis_model_params vulkan = auralis::default_model_params();
    vulkan.backend = AURALIS_BACKEND_VULKAN;
    struct Case {
        const char* name;
        const auralis_model_params* params;
        auralis_status fill_status;
        int32_t backend_seen;
    };
    // The first two rows separate default parameters from the caller's own; the third makes the
    // fill fail after the model object already exists.
    const Case cases[] = {
        {"defaults for no parameters", nullptr, AURALIS_STATUS_OK, AURALIS_BACKEND_AUTO},
        {"the caller's parameters", &vulkan, AURALIS_STATUS_OK, AURALIS_BACKEND_VULKAN},
        {"a failed fill", nullptr, AURALIS_STATUS_GGUF_LOAD_ERROR, AURALIS_BACKEND_AUTO},
    };
    for (const Case& c : cases) {
        auralis_model* out = nullptr;
        EXPECT_EQ(auralis::load_model_object<CountedModel>(&file_, c.params, &out, recording_fill(c.fill_status)),
                  c.fill_status)
            << c.name;
        // Takes ownership before the assertions, so a failing one does not leak the model. It is
        // released at the end of each pass, which is why the count of 0 in the failure case
        // concerns that case alone.
        std::unique_ptr<auralis_model> model(out);
        if (c.fill_status != AURALIS_STATUS_OK) {
            EXPECT_EQ(out, nullptr) << c.name;
            EXPECT_EQ(CountedModel::alive, 0) << c.name << ": the half-built model must be destroyed";
            continue;
        }
        ASSERT_NE(out, nullptr) << c.name;
        // The downcast is valid because the frame was instantiated with CountedModel and so
        // created that type.
        const auto& counted = static_cast<const CountedModel&>(*out);
        EXPECT_EQ(counted.backend_seen, c.backend_seen) << c.name;
        EXPECT_EQ(counted.path_seen, "frame.gguf") << c.name;
        EXPECT_GE(out->load_us, 0) << c.name;
    }
}

// Each call leaves out one thing: the file, the GGUF context inside the file, then the output
// pointer. The flag shows that the refusal comes before the architecture's fill is run, and the
// count that no model is left behind.
TEST_F(LoadFrame, RefusesMissingArgumentsWithoutFilling) {
    auralis::ModelFile no_gguf;
    auralis_model* out = nullptr;
    bool filled = false;
    auto fill = [&filled](CountedModel&, const auralis::ModelFile&, const auralis_model_params&) {
        filled = true;
        return AURALIS_STATUS_OK;
    };
    EXPECT_EQ(auralis::load_model_object<CountedModel>(nullptr, nullptr, &out, fill), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::load_model_object<CountedModel>(&no_gguf, nullptr, &out, fill), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::load_model_object<CountedModel>(&file_, nullptr, nullptr, fill),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(filled);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CountedModel::alive, 0);
}

// This frame hands its fill a path instead of an opened file. A null path is not refused but
// reaches the fill unchanged, which the "(null)" marker makes visible.
TEST_F(LoadFrame, LegacyFrameClearsTheOutputAndPassesThePathAsGiven) {
    auto fill = [](auralis_status status) {
        return [status](CountedModel& model, const char* path, const auralis_model_params& params) {
            model.path_seen = path != nullptr ? path : "(null)";
            model.backend_seen = params.backend;
            return status;
        };
    };
    struct Case {
        const char* path;
        auralis_status fill_status;
        const char* path_seen;
    };
    // The last row's path_seen is never read, since the loop moves on after a failed fill.
    const Case cases[] = {
        {"model.bin", AURALIS_STATUS_OK, "model.bin"},
        {nullptr, AURALIS_STATUS_OK, "(null)"},
        {"model.bin", AURALIS_STATUS_GGUF_LOAD_ERROR, nullptr},
    };
    // Gives the output a non-null starting value, so a pointer the frame cleared can be told from
    // one it never touched. Being a plain auralis_model, it does not enter the CountedModel count.
    auralis_model placeholder;
    for (const Case& c : cases) {
        auralis_model* out = &placeholder;
        EXPECT_EQ(auralis::load_legacy_model_object<CountedModel>(c.path, nullptr, &out, fill(c.fill_status)),
                  c.fill_status);
        // The placeholder lives on the stack and must not be deleted, so ownership is taken only
        // of a pointer the frame has replaced.
        std::unique_ptr<auralis_model> model(out != &placeholder ? out : nullptr);
        if (c.fill_status != AURALIS_STATUS_OK) {
            EXPECT_EQ(out, nullptr) << "a failed load still clears the caller's pointer";
            EXPECT_EQ(CountedModel::alive, 0);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(static_cast<const CountedModel&>(*out).path_seen, c.path_seen);
        EXPECT_EQ(static_cast<const CountedModel&>(*out).backend_seen, AURALIS_BACKEND_AUTO);
    }
    EXPECT_EQ(auralis::load_legacy_model_object<CountedModel>("model.bin", nullptr, nullptr, fill(AURALIS_STATUS_OK)),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(CountedModel::alive, 0);
}

class SessionFrame : public ::testing::Test {
protected:
    // The model carries the same table address that the tests pass to new_session, which makes it
    // a native model for that frame.
    void SetUp() override {
        model_ = std::make_unique<auralis_model>();
        model_->ops = &kOps;
        CountedSession::alive = 0;
    }

    std::unique_ptr<auralis_model> model_;
};

TEST_F(SessionFrame, CopiesWhatTheCallersRecordHolds) {
    auralis_session_params full = auralis::default_session_params();
    full.n_threads = 3;
    full.kv_type = AURALIS_KV_F16;
    full.n_ctx = 512;
    auralis_session_params before_n_ctx = full;
    // The record now claims to end just before n_ctx, though 512 is still in memory there. Reading
    // back 0 proves that struct_size was honoured.
    before_n_ctx.struct_size = offsetof(auralis_session_params, n_ctx);
    auralis_session_params up_to_n_ctx = full;
    // The exact boundary: the size covers the four bytes of n_ctx and nothing after them, so the
    // field must be copied.
    up_to_n_ctx.struct_size = offsetof(auralis_session_params, n_ctx) + sizeof(int32_t);
    struct Case {
        const char* name;
        const auralis_session_params* params;
        int32_t n_threads, kv_type, n_ctx;
    };
    const Case cases[] = {
        {"no parameters", nullptr, 0, 0, 0},
        {"a record that ends before n_ctx", &before_n_ctx, 3, AURALIS_KV_F16, 0},
        {"a record that ends with n_ctx", &up_to_n_ctx, 3, AURALIS_KV_F16, 512},
        {"the whole record", &full, 3, AURALIS_KV_F16, 512},
    };
    for (const Case& c : cases) {
        // Starts at -1, which no row expects, so a set-up that never ran cannot pass for one that
        // saw 0.
        int32_t n_ctx_at_setup = -1;
        auralis_session* out = nullptr;
        // The lambda stands in for the architecture's set-up and notes n_ctx at that moment,
        // proving the copy happens before the set-up and not just before the return.
        EXPECT_EQ(auralis::new_session<CountedSession>(model_.get(), &kOps, c.params, &out,
                                                       [&](CountedSession& session) {
                                                           n_ctx_at_setup = session.n_ctx;
                                                           return AURALIS_STATUS_OK;
                                                       }),
                  AURALIS_STATUS_OK)
            << c.name;
        std::unique_ptr<auralis_session> session(out);
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_EQ(out->model, model_.get()) << c.name;
        EXPECT_EQ(out->n_threads, c.n_threads) << c.name;
        EXPECT_EQ(out->kv_type, c.kv_type) << c.name;
        EXPECT_EQ(out->n_ctx, c.n_ctx) << c.name;
        EXPECT_EQ(n_ctx_at_setup, c.n_ctx) << c.name << ": the set-up sees the copied parameters";
    }
}

// The first three calls fail on their arguments: a model with another table, no model, no output
// pointer. The last has valid arguments and fails in the set-up, whose status must come back
// unchanged.
TEST_F(SessionFrame, HandsOutNothingForAForeignModelOrAFailedSetup) {
    auralis_model foreign;
    foreign.ops = &kOtherOps;
    auralis_session* out = nullptr;
    EXPECT_EQ(auralis::new_session<CountedSession>(&foreign, &kOps, nullptr, &out), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::new_session<CountedSession>(nullptr, &kOps, nullptr, &out), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::new_session<CountedSession>(model_.get(), &kOps, nullptr, nullptr),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::new_session<CountedSession>(model_.get(), &kOps, nullptr, &out,
                                                   [](CountedSession&) { return AURALIS_STATUS_OUT_OF_MEMORY; }),
              AURALIS_STATUS_OUT_OF_MEMORY);
    // One check serves the calls above that share this pointer: had any of them handed out a
    // session, it would no longer be null.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CountedSession::alive, 0) << "the session whose set-up failed must be destroyed";
}

}  // namespace
