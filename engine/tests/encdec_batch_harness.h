// A loaded encoder-decoder model and one session on it, driven through the
// engine's internal batch call and through single runs, with each clip's
// outcome copied out in one comparable record: the shared road of the batch
// tests on the CPU and on Vulkan.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "auralis.h"
#include "family/encdec/encdec_model.h"
#include "log_capture.h"
#include "parakeet_transcription.h"
#include "runtime/run_path.h"
#include "runtime/session.h"

namespace encdec_batch {

// What a clip's result holds.
struct ClipResult {
    int32_t status = AURALIS_STATUS_OK;
    bool valid = false;
    std::string text, raw_text;
    std::vector<std::string> segments;

    bool operator==(const ClipResult&) const = default;
};

inline void PrintTo(const ClipResult& r, std::ostream* out) {
    *out << "{status " << r.status << (r.valid ? ", valid" : "") << ", text \"" << r.text << "\", raw \"" << r.raw_text
         << "\", " << r.segments.size() << " segments}";
}

inline ClipResult clip_result(const auralis_batch_result& r) {
    ClipResult c;
    c.status = r.status;
    c.valid = r.valid;
    c.text = r.text;
    c.raw_text = r.raw_text;
    for (const auralis_segment& s : r.segments) c.segments.push_back(s.text);
    return c;
}

// One clip of a batch: samples and count as the caller hands them in (a
// null pointer or a count of 0 included).
struct Clip {
    const float* samples = nullptr;
    int32_t count = 0;
};

inline Clip clip_of(const std::vector<float>& pcm) { return {pcm.data(), static_cast<int32_t>(pcm.size())}; }

struct SessionOptions {
    int32_t backend = AURALIS_BACKEND_CPU;
    int32_t n_ctx = 0;
    int32_t kv_type = AURALIS_KV_DEFAULT;
};

class BatchSession {
public:
    BatchSession(const std::string& path, const SessionOptions& o = {}) {
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = o.backend;
        load_ = auralis_model_load_file(path.c_str(), &mp, &model_);
        if (load_ != AURALIS_STATUS_OK) return;
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = 1;  // the tiny graphs wait on their barriers more than they compute
        sp.n_ctx = o.n_ctx;
        sp.kv_type = o.kv_type;
        load_ = auralis_session_init(model_, &sp, &session_);
    }
    ~BatchSession() {
        auralis_session_free(session_);
        auralis_model_free(model_);
    }
    BatchSession(const BatchSession&) = delete;
    BatchSession& operator=(const BatchSession&) = delete;

    auralis_status load_status() const { return load_; }
    std::string backend() const { return auralis_model_backend_name(model_); }
    auralis::EncDecSession& session() { return *static_cast<auralis::EncDecSession*>(session_); }
    auralis::EncDecModel& model() { return *static_cast<auralis::EncDecModel*>(model_); }

    // Makes the model's primary count as a graphics device, so that the
    // batched road runs on the CPU backend.
    void count_primary_as_gpu() { model().devices.primary_kind = auralis::BackendKind::kGpu; }

    auralis_status batch(const std::vector<Clip>& clips, const auralis_run_params* params = nullptr) {
        std::vector<const float*> samples;
        std::vector<int32_t> counts;
        for (const Clip& c : clips) {
            samples.push_back(c.samples);
            counts.push_back(c.count);
        }
        return auralis::run_batch_core(session_, samples.data(), counts.data(), static_cast<int32_t>(clips.size()),
                                       params);
    }

    std::vector<ClipResult> results() {
        std::vector<ClipResult> out;
        for (const auralis_batch_result& r : session().batch_results) out.push_back(clip_result(r));
        return out;
    }

    // One clip through auralis_run, its outcome as a batch would keep it.
    ClipResult single(const Clip& clip, const auralis_run_params* params = nullptr) {
        auralis::reset_result(&session());  // a refused run leaves the previous result
        const auralis_status status = auralis_run(session_, clip.samples, clip.count, params);
        auralis_batch_result r;
        r.status = status;
        if (status == AURALIS_STATUS_OK || session().valid) r = auralis::snapshot_result(session(), status);
        return clip_result(r);
    }

    std::vector<ClipResult> singles(const std::vector<Clip>& clips, const auralis_run_params* params = nullptr) {
        std::vector<ClipResult> out;
        for (const Clip& c : clips) out.push_back(single(c, params));
        return out;
    }

private:
    auralis_status load_ = AURALIS_STATUS_OK;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

// The per-clip outcomes of a batch of a cycling chain ("hello world" over and
// over) beside clips that never decode: a too-long clip (17), a null and an
// empty clip (1); the default context stops the chain at the repetition
// guard (19), a context of 40 at the budget (18); a batch of too-long clips
// gives 0 with every result 17.
struct StatusCase {
    const char* what;
    std::vector<Clip> clips;
    int32_t n_ctx;
    std::vector<int32_t> statuses;
    const char* text_start;  // of clip 1's text; null when it does not decode
};

struct StatusAudio {
    std::vector<float> one = parakeet_transcription::tone(1.0), two = parakeet_transcription::tone(2.0);
    std::vector<float> too_long = parakeet_transcription::tone(5.13), empty;
};

inline std::vector<StatusCase> status_cases(const StatusAudio& a) {
    return {
        {"mixed",
         {clip_of(a.too_long), clip_of(a.one), {nullptr, 8}, clip_of(a.empty), clip_of(a.two)},
         0,
         {AURALIS_STATUS_INPUT_TOO_LONG, AURALIS_STATUS_OUTPUT_REPETITION, AURALIS_STATUS_INVALID_ARGUMENT,
          AURALIS_STATUS_INVALID_ARGUMENT, AURALIS_STATUS_OUTPUT_REPETITION},
         "hello world"},
        {"small context",
         {clip_of(a.one), clip_of(a.two)},
         40,
         {AURALIS_STATUS_OUTPUT_TRUNCATED, AURALIS_STATUS_OUTPUT_TRUNCATED},
         "hello world hello world"},
        {"all too long",
         {clip_of(a.too_long), clip_of(a.too_long)},
         0,
         {AURALIS_STATUS_INPUT_TOO_LONG, AURALIS_STATUS_INPUT_TOO_LONG},
         nullptr},
    };
}

// Runs the case's batch on a session of the cycling model (context n_ctx) and
// checks every result and the session's truncated flag.
inline void check_statuses(BatchSession& b, const StatusCase& c) {
    log_capture::LogCapture logs;
    ASSERT_EQ(b.batch(c.clips), AURALIS_STATUS_OK);
    const std::vector<ClipResult> results = b.results();
    ASSERT_EQ(results.size(), c.statuses.size());
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].status, c.statuses[i]) << i;
    for (size_t i = 0; i < results.size(); ++i) {
        if (c.statuses[i] == AURALIS_STATUS_INPUT_TOO_LONG || c.statuses[i] == AURALIS_STATUS_INVALID_ARGUMENT) {
            EXPECT_EQ(results[i], ClipResult{.status = c.statuses[i]})
                << "a clip that does not decode keeps its status";
        }
    }
    EXPECT_EQ(b.session().truncated, c.text_start != nullptr);
    if (c.text_start != nullptr) {
        EXPECT_EQ(results[1].text.rfind(c.text_start, 0), 0u) << results[1].text;
    }
    if (c.statuses[0] == AURALIS_STATUS_INPUT_TOO_LONG) {
        EXPECT_TRUE(logs.has("cohere run_batch: utterance 0 too long — 65 encoder frames exceed the 64")) << logs.all();
    }
}

}  // namespace encdec_batch
