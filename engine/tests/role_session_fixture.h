// Analysis models in tests: a model file loaded on a chosen backend and one
// session of its role opened over it, both freed together.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "auralis.h"
#include "runtime/model.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"

namespace role_fixture {

template <class Session>
class LoadedRole {
public:
    // Fails the test (and leaves both null) when the model does not load on
    // the backend or the session does not open.
    LoadedRole(const std::string& path, int32_t backend) {
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = backend;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), &params, &model), AURALIS_STATUS_OK)
            << path << " on backend " << backend
            << (backend == AURALIS_BACKEND_VULKAN ? ": no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0" : "");
        if (model != nullptr) {
            EXPECT_EQ(auralis::open_role_session(model, {.n_threads = 2}, &session), AURALIS_STATUS_OK);
        }
    }
    ~LoadedRole() {
        auralis::free_role_session(session);
        auralis_model_free(model);
    }
    LoadedRole(const LoadedRole&) = delete;
    LoadedRole& operator=(const LoadedRole&) = delete;

    bool ready() const { return model != nullptr && session != nullptr; }

    auralis_model* model = nullptr;
    Session* session = nullptr;
};

}  // namespace role_fixture
