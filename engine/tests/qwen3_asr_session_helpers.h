// What the Qwen3-ASR run tests reach behind the public API of a loaded
// fixture: its session and model objects, clip lengths by audio tokens, and
// batched runs through the runtime's batch path.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "auralis.h"
#include "qwen3_asr_fixture.h"
#include "runtime/run_path.h"
#include "runtime/session.h"

namespace qwen3_asr_fixture {

inline auralis::qwen3_asr::QwenAsrSession& session_of(const Loaded& loaded) {
    return *static_cast<auralis::qwen3_asr::QwenAsrSession*>(loaded.session());
}

inline const auralis::qwen3_asr::QwenAsrModel& model_of(const Loaded& loaded) {
    return *static_cast<const auralis::qwen3_asr::QwenAsrModel*>(loaded.model());
}

// Samples whose features give `tokens` audio tokens.
inline size_t samples_for_tokens(const auralis::qwen3_asr::QwenAsrModel& model, int32_t tokens) {
    for (size_t n = 1600;; n += 160) {
        const size_t frames = model.frontend->analysed_frames(n);
        if (auralis::qwen3_asr::chunk_layout(int32_t(frames), model.hparams).valid_tokens >= tokens) return n;
    }
}

// A batched run through the runtime's batch path with `params` (defaults
// when null); a null entry is a missing clip. The records are in the
// session's batch_results.
inline auralis_status run_batch(Loaded& loaded, const std::vector<const std::vector<float>*>& clips,
                                const char* language = nullptr, const auralis_run_params* params = nullptr) {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    if (params != nullptr) rp = *params;
    rp.language = language;
    std::vector<const float*> samples;
    std::vector<int32_t> counts;
    for (const std::vector<float>* c : clips) {
        samples.push_back(c != nullptr ? c->data() : nullptr);
        counts.push_back(c != nullptr ? int32_t(c->size()) : 0);
    }
    return auralis::run_batch_core(loaded.session(), samples.data(), counts.data(), int32_t(clips.size()), &rp);
}

inline const std::vector<auralis_batch_result>& batch_results(const Loaded& loaded) {
    return session_of(loaded).batch_results;
}

}  // namespace qwen3_asr_fixture
