// A Granite speech model file loaded through the architecture's own hooks
// with one session, and the encoder and projector run directly on it: the
// shared road of the encoder tests on the CPU and on Vulkan; and the tests'
// folder of model files. The hooks are called as the loader would call
// them, so a test reaches the model's and the session's own records.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech_encode.h"
#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"
#include "granite_speech_fixture.h"
#include "model_files.h"
#include "runtime/loader.h"

namespace granite_speech_fixture {

class ModelFiles : public fixture::ModelFilesTest<Options, make_file> {
protected:
    using ModelFilesTest::ModelFilesTest;
};

class Loaded {
public:
    Loaded(const std::string& path, int32_t backend, int32_t threads = 2) {
        auralis::engine_init_once();
        auralis::ModelFile file;
        status = auralis::open_model_gguf(&file, path.c_str());
        if (status != AURALIS_STATUS_OK) return;
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = backend;
        status = auralis::granite_load(&file, &mp, &model_);
        if (status != AURALIS_STATUS_OK) return;
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = threads;
        auralis_session* s = nullptr;
        status = auralis::granite_init_context(model_, &sp, &s);
        session_ = static_cast<auralis::granite::GraniteSession*>(s);
    }
    ~Loaded() {
        auralis_session_free(session_);
        auralis_model_free(model_);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    const auralis::granite::GraniteModel& model() const {
        return *static_cast<const auralis::granite::GraniteModel*>(model_);
    }
    auralis::granite::GraniteSession& session() { return *session_; }
    auralis_status status = AURALIS_STATUS_OK;

    // The encoder output [W, T] of T = features / input_dim stacked rows;
    // empty on failure, with the status in `ran`.
    std::vector<float> encode(const std::vector<float>& features) {
        const int32_t frames = int32_t(features.size() / size_t(model().hparams.encoder.input_dim));
        std::vector<float> out;
        int64_t us = 0;
        ran = auralis::granite::run_encoder(*session_, model(), features, frames, "test", out, us);
        return out;
    }
    // The audio embeddings [D, n_audio] of an encoder output [W, T].
    std::vector<float> project(const std::vector<float>& encoded) {
        const int32_t frames = int32_t(encoded.size() / size_t(model().hparams.projector.encoder_hidden_size));
        std::vector<float> out;
        int64_t us = 0;
        ran = auralis::granite::run_projector(*session_, model(), encoded, frames, "test", out, n_audio, us);
        return out;
    }
    auralis_status ran = AURALIS_STATUS_OK;
    int32_t n_audio = 0;

private:
    auralis_model* model_ = nullptr;
    auralis::granite::GraniteSession* session_ = nullptr;
};

using granite_model_fixture::random_values;

}  // namespace granite_speech_fixture
