// Test helpers: a Whisper model file loaded through the public API into an
// owned model, and the WhisperModel behind it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace whisper_loading {

using ModelPtr = std::unique_ptr<auralis_model, void (*)(auralis_model*)>;

// Loads on the given backend; a refused load must leave no model behind.
inline auralis_status load(const std::string& path, int32_t backend, ModelPtr* out = nullptr) {
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = backend;
    auralis_model* model = nullptr;
    const auralis_status status = auralis_model_load_file(path.c_str(), &params, &model);
    if (status != AURALIS_STATUS_OK) {
        EXPECT_EQ(model, nullptr) << path;
    }
    ModelPtr owned(model, auralis_model_free);
    if (out != nullptr) *out = std::move(owned);
    return status;
}

// The model of a load that must succeed (null after a failure is recorded).
inline ModelPtr loaded(const std::string& path, int32_t backend = AURALIS_BACKEND_CPU) {
    ModelPtr model(nullptr, auralis_model_free);
    EXPECT_EQ(load(path, backend, &model), AURALIS_STATUS_OK) << path;
    return model;
}

inline const auralis::whisper::WhisperModel& whisper(const ModelPtr& model) {
    return *static_cast<const auralis::whisper::WhisperModel*>(model.get());
}

// A tensor's stored bytes, from whichever backend holds it.
inline std::vector<uint8_t> bytes_of(const ggml_tensor* t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

}  // namespace whisper_loading
