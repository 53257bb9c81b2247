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
};

struct Request {
    int32_t backend = AURALIS_BACKEND_CPU;
    int32_t n_ctx = 0;
    const char* language = nullptr;
    int32_t runs = 1;  // the same clip again on the same session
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
        r.run = auralis_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    }
    if (r.run == AURALIS_STATUS_OK || r.run == AURALIS_STATUS_OUTPUT_TRUNCATED ||
        r.run == AURALIS_STATUS_OUTPUT_REPETITION) {
        r.text = auralis_result_text(session);
        r.raw_text = auralis_result_raw_text(session);
        r.n_segments = auralis_result_n_segments(session);
        auralis_segment_info_init(&r.segment);
        if (r.n_segments > 0) auralis_result_get_segment(session, 0, &r.segment);
    }
    auralis_session_free(session);
    auralis_model_free(model);
    return r;
}

inline Result transcribe(const std::string& path, const std::vector<float>& clip, const Request& request = {}) {
    return transcribe(path, std::vector<std::vector<float>>{clip}, request);
}

}  // namespace cohere_transcription
