// A Granite speech model file loaded through the public API with one
// session, whose Granite session a test may read.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_speech/granite_speech_model.h"
#include "audio_llm_fixture.h"
#include "auralis.h"

namespace granite_speech_fixture {

// A model file loaded through the public API with one session of `n_ctx`
// positions (0: the model's), run with default parameters unless given.
class RunLoaded : public audio_llm_fixture::LoadedModel {
public:
    explicit RunLoaded(const fixture::ModelSpec& description, int32_t n_ctx = 0, int32_t backend = AURALIS_BACKEND_CPU)
        : LoadedModel(description, "granite_speech_run", backend, n_ctx, 1) {}
    auralis::granite::GraniteSession& granite() const {
        return *static_cast<auralis::granite::GraniteSession*>(session());
    }
    auralis_status run(const std::vector<float>& samples) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        return LoadedModel::run(samples, rp);
    }
    using LoadedModel::run;
};

}  // namespace granite_speech_fixture
