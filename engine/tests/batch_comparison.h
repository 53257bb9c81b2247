// Batched runs of an architecture through the runtime's batch path,
// compared record by record with single runs of the same clips on the same
// session: what a batched run owes every caller, whichever way the
// architecture takes through its clips.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "model_spec.h"
#include "runtime/arch_ops.h"
#include "runtime/run_path.h"
#include "runtime/session.h"

namespace batch_comparison {

using Clips = std::vector<const std::vector<float>*>;

// Run parameters at their defaults.
inline auralis_run_params default_params() {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    return rp;
}

// The batch through run_batch_core; a null clip is passed as null samples
// of count 0.
inline auralis_status run_batch(auralis_session* session, const Clips& clips, const auralis_run_params& params) {
    std::vector<const float*> samples;
    std::vector<int32_t> counts;
    for (const std::vector<float>* c : clips) {
        samples.push_back(c != nullptr ? c->data() : nullptr);
        counts.push_back(c != nullptr ? int32_t(c->size()) : 0);
    }
    return auralis::run_batch_core(session, samples.data(), counts.data(), int32_t(clips.size()), &params);
}

// What a single run of the clip leaves, as a batch record; a missing clip
// is refused with 1.
inline auralis_batch_result single(auralis_session* session, const std::vector<float>* clip,
                                   const auralis_run_params& params) {
    if (clip == nullptr || clip->empty()) {
        auralis_batch_result empty;
        empty.status = AURALIS_STATUS_INVALID_ARGUMENT;
        return empty;
    }
    const auralis_status status = auralis_run(session, clip->data(), int32_t(clip->size()), &params);
    return auralis::snapshot_result(*session, status);
}

inline void expect_same(const auralis_batch_result& got, const auralis_batch_result& want, size_t clip) {
    SCOPED_TRACE(testing::Message() << "clip " << clip);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw_text);
    EXPECT_EQ(got.valid, want.valid);
    EXPECT_EQ(got.timestamps, want.timestamps);
    ASSERT_EQ(got.segments.size(), want.segments.size());
    for (size_t s = 0; s < got.segments.size(); ++s) {
        EXPECT_EQ(got.segments[s].text, want.segments[s].text);
        EXPECT_EQ(got.segments[s].start_ms, want.segments[s].start_ms);
        EXPECT_EQ(got.segments[s].end_ms, want.segments[s].end_ms);
        EXPECT_EQ(got.segments[s].speaker, want.segments[s].speaker);
    }
    ASSERT_EQ(got.speaker_turns.size(), want.speaker_turns.size());
    for (size_t t = 0; t < got.speaker_turns.size(); ++t) {
        EXPECT_EQ(got.speaker_turns[t].speaker, want.speaker_turns[t].speaker);
        EXPECT_EQ(got.speaker_turns[t].start_ms, want.speaker_turns[t].start_ms);
        EXPECT_EQ(got.speaker_turns[t].end_ms, want.speaker_turns[t].end_ms);
    }
    ASSERT_EQ(got.words.size(), want.words.size());
    for (size_t w = 0; w < got.words.size(); ++w) {
        EXPECT_EQ(got.words[w].text, want.words[w].text);
        EXPECT_EQ(got.words[w].end_ms, want.words[w].end_ms);
    }
}

// Runs the batch, then every clip alone on the same session, and compares.
inline void expect_batch_equals_single_runs(auralis_session* session, const Clips& clips,
                                            const auralis_run_params& params) {
    ASSERT_EQ(run_batch(session, clips, params), AURALIS_STATUS_OK);
    const std::vector<auralis_batch_result> batched = session->batch_results;
    ASSERT_EQ(batched.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) expect_same(batched[i], single(session, clips[i], params), i);
}

// The same, and the clips were decoded together: the batch made its batched
// cache (the line every batched audio-LLM run logs when it makes one).
inline void expect_decoded_together(auralis_session* session, const Clips& clips, const auralis_run_params& params) {
    log_capture::LogCapture log;
    expect_batch_equals_single_runs(session, clips, params);
    EXPECT_TRUE(log.has("batched KV cache made for")) << "the batch ran its clips one by one";
}

// Makes the session's abort callback answer true at its n-th question and
// only then, while this object lives.
class AbortAtAsk {
public:
    AbortAtAsk(auralis_session* session, int n) : session_(session), stop_at_(n) {
        session_->abort_user_data = this;
        session_->abort_cb = [](void* data) {
            auto* self = static_cast<AbortAtAsk*>(data);
            return ++self->asked_ == self->stop_at_;
        };
    }
    ~AbortAtAsk() {
        session_->abort_cb = nullptr;
        session_->abort_user_data = nullptr;
    }
    AbortAtAsk(const AbortAtAsk&) = delete;
    AbortAtAsk& operator=(const AbortAtAsk&) = delete;

    // How many questions the callback has answered.
    int asked() const { return asked_; }

private:
    auralis_session* session_;
    int stop_at_;
    int asked_ = 0;
};

// The same, and the clips ran one by one: no batched cache was made.
inline void expect_run_one_by_one(auralis_session* session, const Clips& clips, const auralis_run_params& params) {
    log_capture::LogCapture log;
    expect_batch_equals_single_runs(session, clips, params);
    EXPECT_FALSE(log.has("batched KV cache made for")) << log.all();
}

// A batch of one clip, and a batch of two with unfused attention, run their
// clips one by one, each on a fresh model of `description`;
// `use_fused_attention(loaded, on)` sets the architecture's switch.
template <class Loaded, class UseFusedAttention>
void expect_one_clip_or_unfused_attention_runs_one_by_one(const fixture::ModelSpec& description,
                                                          UseFusedAttention use_fused_attention,
                                                          const std::vector<float>& short_clip,
                                                          const std::vector<float>& long_clip,
                                                          const auralis_run_params& params) {
    struct Case {
        const char* what;
        bool fused;
        Clips clips;
    };
    const Case cases[] = {{"one clip", true, {&long_clip}}, {"unfused attention", false, {&short_clip, &long_clip}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded(description);
        use_fused_attention(loaded, c.fused);
        expect_run_one_by_one(loaded.session(), c.clips, params);
    }
}

// The batch decodes, every record carries `status` and `text`, and the
// session's truncated flag tells whether any clip stopped early.
inline void expect_every_record(auralis_session* session, const Clips& clips, const auralis_run_params& params,
                                auralis_status status, const char* text) {
    ASSERT_EQ(run_batch(session, clips, params), AURALIS_STATUS_OK);
    ASSERT_EQ(session->batch_results.size(), clips.size());
    for (const auralis_batch_result& r : session->batch_results) {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.text, text);
    }
    EXPECT_EQ(session->truncated, status != AURALIS_STATUS_OK);
}

// An abort at the callback's n-th question ends the batch with 13, the
// session marked aborted and no records.
inline void expect_abort_ends_batch(auralis_session* session, const Clips& clips, int n) {
    const AbortAtAsk abort(session, n);
    auralis_run_params params;
    auralis_run_params_init(&params);
    EXPECT_EQ(run_batch(session, clips, params), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session->aborted);
    EXPECT_TRUE(session->batch_results.empty());
}

// The abort is asked before each clip's encoder, then before each batched
// step: an abort at the second question (the second clip's encoder) and
// one at the fifth (a batched step) each end the batch, on a fresh model
// of `description` apiece.
template <class Loaded>
void expect_aborts_while_encoding_or_decoding_end_the_batch(const fixture::ModelSpec& description, const Clips& clips) {
    for (int stop_at : {2, 5}) {
        SCOPED_TRACE(stop_at);
        Loaded loaded(description);
        expect_abort_ends_batch(loaded.session(), clips, stop_at);
    }
}

// The hook refuses a missing session, missing arrays and an empty batch.
inline void expect_refuses_bad_arguments(auralis::RunBatchHook hook, auralis_session* session,
                                         const std::vector<float>& clip) {
    const float* samples[] = {clip.data(), clip.data()};
    const int32_t counts[] = {int32_t(clip.size()), int32_t(clip.size())};
    auralis_run_params params;
    auralis_run_params_init(&params);
    EXPECT_EQ(hook(nullptr, samples, counts, 2, &params), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(hook(session, nullptr, counts, 2, &params), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(hook(session, samples, nullptr, 2, &params), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(hook(session, samples, counts, 0, &params), AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace batch_comparison
