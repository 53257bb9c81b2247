// A model file loaded through the public API with one session of two
// threads, as the architectures' graph and run tests use it: an object that
// owns both (LoadedSession), and a test fixture that opens one file after
// another in a temporary folder of its own (ApiSessionTest) and reaches the
// architecture's batch hook.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "auralis.h"
#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"
#include "runtime/arch_ops.h"
#include "runtime/model.h"
#include "runtime/session.h"

namespace fixture {

// Loads the file at `path` on `backend` and opens a session of two threads on
// it; on failure the model that did load stays in `model` for its owner to
// free.
inline auralis_status open_with_session(const std::string& path, int32_t backend, auralis_model** model,
                                        auralis_session** session) {
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = backend;
    const auralis_status loaded = auralis_model_load_file(path.c_str(), &mp, model);
    if (loaded != AURALIS_STATUS_OK) return loaded;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 2;
    return auralis_session_init(*model, &sp, session);
}

// The file at `path` on `backend`; `status` tells whether model and session
// are there.
class LoadedSession {
public:
    LoadedSession(const std::string& path, int32_t backend) {
        status = open_with_session(path, backend, &model_, &session_);
    }
    ~LoadedSession() {
        auralis_session_free(session_);
        auralis_model_free(model_);
    }
    LoadedSession(const LoadedSession&) = delete;
    LoadedSession& operator=(const LoadedSession&) = delete;

    template <class Model>
    const Model& model_as() const {
        return *static_cast<const Model*>(model_);
    }
    template <class Session>
    Session& session_as() {
        return *static_cast<Session*>(session_);
    }
    auralis_status status = AURALIS_STATUS_OK;

private:
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

class ApiSessionTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = temp_folder("api_session"); }
    void TearDown() override {
        close();
        std::filesystem::remove_all(folder_);
    }
    void close() {
        auralis_session_free(session_);
        auralis_model_free(model_);
        session_ = nullptr;
        model_ = nullptr;
    }
    // Writes the description and opens it on the CPU in place of the file
    // open before; a load or session failure fails the test.
    void open(const ModelSpec& description) {
        close();
        const std::string path = folder_ + "/model.gguf";
        description.write(path);
        ASSERT_EQ(open_with_session(path, AURALIS_BACKEND_CPU, &model_, &session_), AURALIS_STATUS_OK);
    }
    // The batch hook of the open model's architecture.
    auralis_status run_batch(const std::vector<const float*>& clips, const std::vector<int32_t>& counts,
                             const auralis_run_params* params = nullptr) {
        const auralis::arch_ops* ops = model_->ops;
        EXPECT_NE(ops->run_batch, nullptr);
        return ops->run_batch(session_, clips.data(), counts.data(), int32_t(clips.size()), params);
    }
    auralis_status run_batch(const std::vector<std::vector<float>>& pcm, const auralis_run_params* params = nullptr) {
        std::vector<const float*> clips;
        std::vector<int32_t> counts;
        for (const auto& clip : pcm) {
            clips.push_back(clip.data());
            counts.push_back(int32_t(clip.size()));
        }
        return run_batch(clips, counts, params);
    }

    std::string folder_;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

}  // namespace fixture
