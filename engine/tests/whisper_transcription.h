// Runs a forced-output Whisper model through the public API and copies out
// what the run left: the shared road of the run tests on the CPU and on
// Vulkan.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"
#include "whisper_forced.h"
#include "whisper_loading.h"

namespace whisper_transcription {

using auralis::whisper::WhisperSession;

struct Segment {
    std::string text;
    int64_t start_ms = 0, end_ms = 0;
    bool operator==(const Segment&) const = default;
};

struct Result {
    auralis_status status = AURALIS_STATUS_OK;
    std::string text, raw_text, language;
    int32_t timestamps = 0;
    std::vector<Segment> segments;
    int32_t prompts = 0, steps = 0, windows = 0;  // passes the run made
};

// A quiet 440 Hz tone: the forced models ignore the audio.
inline std::vector<float> tone(double seconds) {
    std::vector<float> pcm(size_t(std::lround(seconds * 16000.0)));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0));
    return pcm;
}

inline whisper_fixture::Options tiny() {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 32;
    o.ffn = 64;
    o.compact_vocabulary = true;
    return o;
}

// A model written once and loaded on one backend, with a session.
class Forced {
public:
    Forced(const whisper_fixture::Description& d, int32_t backend = AURALIS_BACKEND_CPU)
        : folder_(fixture::temp_folder("whisper_run")) {
        whisper_fixture::gguf_spec(d).write(folder_ + "/m.gguf");
        model_ = whisper_loading::loaded(folder_ + "/m.gguf", backend);
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = 1;
        if (model_) {
            EXPECT_EQ(auralis_session_init(model_.get(), &sp, &session_), AURALIS_STATUS_OK);
        }
    }
    ~Forced() {
        auralis_session_free(session_);
        std::filesystem::remove_all(folder_);
    }

    WhisperSession& session() { return *static_cast<WhisperSession*>(session_); }
    auralis_session* handle() { return session_; }

    Result run(const std::vector<float>& pcm, const auralis_run_params& params) {
        Result r;
        r.status = auralis_run(session_, pcm.data(), int32_t(pcm.size()), &params);
        return read(r);
    }
    Result run(const std::vector<float>& pcm, const char* language = "en",
               int32_t timestamps = AURALIS_TIMESTAMPS_AUTO, const auralis_whisper_run_ext* ext = nullptr) {
        auralis_run_params params;
        auralis_run_params_init(&params);
        params.language = language;
        params.timestamps = timestamps;
        params.extension = ext;
        return run(pcm, params);
    }

    // What the session holds, valid or not.
    Result read(Result r) {
        const WhisperSession& s = session();
        r.text = s.text;
        r.raw_text = s.raw_text;
        r.language = s.language;
        r.timestamps = s.timestamps;
        for (const auralis_segment& seg : s.segments) r.segments.push_back({seg.text, seg.start_ms, seg.end_ms});
        r.prompts = s.perf.timers[auralis::whisper::kTimerPromptCompute].count;
        r.steps = s.perf.timers[auralis::whisper::kTimerStepCompute].count;
        r.windows = s.perf.n_windows;
        return r;
    }

private:
    std::string folder_;
    whisper_loading::ModelPtr model_{nullptr, auralis_model_free};
    auralis_session* session_ = nullptr;
};

}  // namespace whisper_transcription
