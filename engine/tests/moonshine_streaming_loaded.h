// Moonshine Streaming models in tests: a test's model files in a folder of
// their own, each loaded with a one-thread session over it.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "auralis.h"
#include "moonshine_streaming_fixture.h"

namespace moonshine_streaming_fixture {

// A test's model files in a folder of their own: each load writes the description,
// loads it on a backend (the CPU unless told) and opens a one-thread
// session; the last model and session are freed with the test.
class Loaded : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("moonshine_streaming"); }
    void TearDown() override {
        release();
        std::filesystem::remove_all(folder_);
    }
    void release() {
        auralis_session_free(session_);
        auralis_model_free(model_);
        session_ = nullptr;
        model_ = nullptr;
    }
    // The load's status; a session only after a load that succeeded.
    auralis_status load(const fixture::ModelSpec& description, int32_t backend = AURALIS_BACKEND_CPU) {
        release();
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        description.write(path);
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = backend;
        const auralis_status status = auralis_model_load_file(path.c_str(), &params, &model_);
        if (status != AURALIS_STATUS_OK) return status;
        const auralis_session_params session_params = one_thread();
        EXPECT_EQ(auralis_session_init(model_, &session_params, &session_), AURALIS_STATUS_OK);
        return status;
    }
    auralis::MoonshineStreamingModel& model() { return *static_cast<auralis::MoonshineStreamingModel*>(model_); }
    auralis::MoonshineStreamingSession& session() {
        return *static_cast<auralis::MoonshineStreamingSession*>(session_);
    }

    std::string folder_;
    int count_ = 0;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

}  // namespace moonshine_streaming_fixture
