// Runs a Cohere model file through the public API and copies out what the
// run left: the shared road of the run tests on the CPU and on Vulkan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "parakeet_transcription.h"

namespace cohere_transcription {

struct Result {
    auralis_status load = AURALIS_STATUS_OK;
    auralis_status run = AURALIS_STATUS_OK;
    std::string backend;
    std::string text, raw_text;
    int32_t n_segments = 0;
    auralis_segment_info segment{};
    // The first segment's text, copied: segment.text points into the freed
    // session.
    std::string segment_text;
};

struct Request {
    int32_t backend = AURALIS_BACKEND_CPU;
    int32_t n_ctx = 0;
    const char* language = nullptr;
    const char* target_language = nullptr;
    int32_t task = AURALIS_TASK_TRANSCRIBE;
    int32_t pnc = AURALIS_TOGGLE_DEFAULT;
    const char* prefix = nullptr;
    bool include_special_tokens = false;
};

// A quiet tone: a clip whose content the forced models ignore.
using parakeet_transcription::tone;

inline Result transcribe(const std::string& path, const std::vector<std::vector<float>>& clips,
                         const Request& request = {}) {
    Result r;
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = request.backend;
    auralis_model* model = nullptr;
    r.load = auralis_model_load_file(path.c_str(), &mp, &model);
    if (r.load != AURALIS_STATUS_OK) return r;
    r.backend = auralis_model_backend_name(model);
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 1;  // the tiny graphs wait on their barriers more than they compute
    sp.n_ctx = request.n_ctx;
    auralis_session* session = nullptr;
    r.run = auralis_session_init(model, &sp, &session);
    for (const std::vector<float>& pcm : clips) {
        if (r.run != AURALIS_STATUS_OK && r.run != AURALIS_STATUS_OUTPUT_TRUNCATED &&
            r.run != AURALIS_STATUS_OUTPUT_REPETITION) {
            break;
        }
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        rp.language = request.language;
        rp.target_language = request.target_language;
        rp.task = request.task;
        rp.pnc = request.pnc;
        rp.prefix = request.prefix;
        rp.include_special_tokens = request.include_special_tokens;
        r.run = auralis_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    }
    if (r.run == AURALIS_STATUS_OK || r.run == AURALIS_STATUS_OUTPUT_TRUNCATED ||
        r.run == AURALIS_STATUS_OUTPUT_REPETITION) {
        r.text = auralis_result_text(session);
        r.raw_text = auralis_result_raw_text(session);
        r.n_segments = auralis_result_n_segments(session);
        auralis_segment_info_init(&r.segment);
        if (r.n_segments > 0) auralis_result_get_segment(session, 0, &r.segment);
        if (r.segment.text != nullptr) r.segment_text = r.segment.text;
        r.segment.text = nullptr;
    }
    auralis_session_free(session);
    auralis_model_free(model);
    return r;
}

inline Result transcribe(const std::string& path, const std::vector<float>& clip, const Request& request = {}) {
    return transcribe(path, std::vector<std::vector<float>>{clip}, request);
}

}  // namespace cohere_transcription
