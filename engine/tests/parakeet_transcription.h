// Runs a Parakeet model file through the public API and copies out the
// result: the shared road of the run tests on the CPU and on Vulkan.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"

namespace parakeet_transcription {

// Takes a model file through load, session and run, then copies what the tests look at into plain
// structs. The text, tokens and words of a Result are its own strings and numbers, so they can be
// read after the session and model are freed. A failed step skips the later ones and leaves its
// status in the Result, so callers check the load status first, then the run status, then the
// contents.
struct Token {
    int32_t id;
    std::string text;
    int64_t start_ms, end_ms;
    int32_t word;
};

struct Word {
    std::string text;
    int64_t start_ms, end_ms;
    int32_t first_token, n_tokens;
};

struct Result {
    auralis_status load = AURALIS_STATUS_OK;
    // Holds the session's status first and the run's after it. It stays OK when the load fails, so
    // it means nothing until load has been checked.
    auralis_status run = AURALIS_STATUS_OK;
    std::string backend;
    std::string text, raw_text;
    int32_t timestamps = 0;
    std::vector<Token> tokens;
    std::vector<Word> words;
    int32_t n_segments = 0;
    auralis_segment_info segment{};
};

// A quiet tone: a clip whose content the forced models ignore.
inline std::vector<float> tone(double seconds, int32_t sample_rate = 16000) {
    // The sample count is cut to a whole number: 1.5 seconds at 16000 gives 24000 samples.
    std::vector<float> pcm(static_cast<size_t>(seconds * sample_rate));
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = 0.1f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / sample_rate));
    return pcm;
}

inline Result transcribe(const std::string& path, int32_t backend, const std::vector<float>& pcm,
                         int32_t timestamps = AURALIS_TIMESTAMPS_AUTO) {
    Result r;
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = backend;
    auralis_model* model = nullptr;
    r.load = auralis_model_load_file(path.c_str(), &mp, &model);
    if (r.load != AURALIS_STATUS_OK) return r;
    r.backend = auralis_model_backend_name(model);
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 2;
    auralis_session* session = nullptr;
    r.run = auralis_session_init(model, &sp, &session);
    // A failed session start keeps its status in r.run, which also skips the copying below and
    // goes straight to the two free calls.
    if (r.run == AURALIS_STATUS_OK) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        rp.timestamps = timestamps;
        r.run = auralis_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    }
    if (r.run == AURALIS_STATUS_OK) {
        r.text = auralis_result_text(session);
        r.raw_text = auralis_result_raw_text(session);
        r.timestamps = auralis_result_timestamps(session);
        for (int32_t i = 0; i < auralis_result_n_tokens(session); ++i) {
            auralis_token_info info;
            auralis_token_info_init(&info);
            auralis_result_get_token(session, i, &info);
            // The braces fill Token in member order. The two times have the same type, so swapping
            // them in the struct would compile and exchange start and end.
            r.tokens.push_back({info.id, info.text, info.start_ms, info.end_ms, info.word});
        }
        for (int32_t i = 0; i < auralis_result_n_words(session); ++i) {
            auralis_word_info info;
            auralis_word_info_init(&info);
            auralis_result_get_word(session, i, &info);
            r.words.push_back({info.text, info.start_ms, info.end_ms, info.first_token, info.n_tokens});
        }
        r.n_segments = auralis_result_n_segments(session);
        auralis_segment_info_init(&r.segment);
        // Only the first segment is copied, though n_segments keeps the full count. With no
        // segments the initialised values stay.
        if (r.n_segments > 0) auralis_result_get_segment(session, 0, &r.segment);
    }
    auralis_session_free(session);
    auralis_model_free(model);
    return r;
}

}  // namespace parakeet_transcription
