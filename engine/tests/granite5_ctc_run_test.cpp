// Granite 5 CTC runs through the public API and the batch hook on the CPU:
// forced-output models give known text or nothing; too short, bad and
// aborted runs; batches equal single runs, each clip decoded over its own
// frames, and fall back to clip-by-clip runs when a clip gives no rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/registry.h"
#include "granite5_ctc_fixture.h"
#include "log_capture.h"

namespace {

using granite5_fixture::forced;
using granite5_fixture::kHello;

// Takes a length in seconds at 16 kHz and truncates the product to whole samples: 0.5 s gives 8000
// values. The seed picks the signal, so clips with different seeds differ even at equal length.
std::vector<float> noise(double seconds, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 0.3f), size_t(seconds * 16000));
}

// A copy of what one run left in the session. It has to be a copy because the session is reused:
// the batch test keeps several outcomes while later runs overwrite the session's own result.
struct Outcome {
    auralis_status status = AURALIS_STATUS_OK;
    bool valid = false;
    std::string text, raw_text;
    std::vector<int32_t> ids;
    int32_t n_segments = 0;
    // End of the first segment; stays 0 when the run produced no segments.
    int64_t segment_end_ms = 0;
};

// Owns one model file, one model and one session per test. A test calls open() before it runs
// anything, and may call it again to swap in another model.
class Granite5CtcRun : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("granite5_ctc_run"); }
    void TearDown() override {
        // The session was made from the model, so it goes first; the folder with the model file
        // goes last.
        auralis_session_free(session_);
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    void open(const granite5_fixture::Options& o = {}) {
        auralis_session_free(session_);
        auralis_model_free(model_);
        // Cleared right after the free: if an ASSERT below leaves open() early, TearDown would
        // otherwise free the old handles a second time.
        session_ = nullptr;
        model_ = nullptr;
        const std::string path = folder_ + "/model.gguf";
        granite5_fixture::make_file(o).write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = 2;
        ASSERT_EQ(auralis_session_init(model_, &sp, &session_), AURALIS_STATUS_OK);
    }
    // Reads the public getters and the session's own fields side by side, so it also works after a
    // failed run, where the status alone would not show what is left in the session.
    Outcome result(auralis_status status) const {
        Outcome r;
        r.status = status;
        r.valid = session_->valid;
        r.text = auralis_result_text(session_);
        r.raw_text = auralis_result_raw_text(session_);
        for (const auralis_token& t : session_->tokens) r.ids.push_back(t.id);
        r.n_segments = auralis_result_n_segments(session_);
        if (!session_->segments.empty()) r.segment_end_ms = session_->segments[0].end_ms;
        return r;
    }
    Outcome run(const std::vector<float>& pcm) {
        // The run is the argument of result(), so it has finished before result() reads the
        // session.
        return result(auralis_run(session_, pcm.data(), int32_t(pcm.size()), nullptr));
    }
    // Gives the architecture's own hooks, which tests call directly to reach run_batch and the
    // argument checks behind the public API. The lookup is dereferenced unchecked, so the name
    // must be a registered one.
    static const auralis::arch_ops& ops() { return *auralis::find_builtin_arch("granite_speech5_ctc"); }
    // Only clips.size() is passed on as the clip count, so counts must have one entry per clip.
    auralis_status batch(const std::vector<const float*>& clips, const std::vector<int32_t>& counts) {
        return ops().run_batch(session_, clips.data(), counts.data(), int32_t(clips.size()), nullptr);
    }
    // Passes borrowed pointers into pcm, which must stay alive and unchanged for the call. An
    // empty clip becomes a count of 0.
    auralis_status batch(const std::vector<std::vector<float>>& pcm) {
        std::vector<const float*> clips;
        std::vector<int32_t> counts;
        for (const auto& clip : pcm) {
            clips.push_back(clip.data());
            counts.push_back(int32_t(clip.size()));
        }
        return batch(clips, counts);
    }
    static std::vector<int32_t> ids(const auralis_batch_result& r) {
        std::vector<int32_t> out;
        for (const auralis_token& t : r.tokens) out.push_back(t.id);
        return out;
    }

    std::string folder_;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

TEST_F(Granite5CtcRun, ForcedModelsGiveKnownResults) {
    open(forced(kHello));
    Outcome r = run(noise(1.0, 1));
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(r.valid);
    // The result text loses the leading space that the raw text keeps. One id stands for the whole
    // second, since CTC merges a token repeated over neighbouring frames.
    EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(r.raw_text, " hello");
    EXPECT_EQ(r.ids, std::vector<int32_t>{kHello});
    EXPECT_EQ(r.n_segments, 1);
    // 16000 samples at 16 kHz are 1000 ms, so the segment spans the whole clip.
    EXPECT_EQ(r.segment_end_ms, 1000);

    open(forced(0));
    r = run(noise(0.5, 2));
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    // An empty transcript still counts as a success: status OK and a valid result, but no ids and
    // no segments.
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.ids.empty());
    EXPECT_EQ(r.n_segments, 0);
}

TEST_F(Granite5CtcRun, RefusesShortBadAndAbortedRuns) {
    open(forced(kHello));
    log_capture::LogCapture log;
    // 159 samples are one short of 10 ms at 16 kHz; 159 / 16000 = 0.0099 s, which the message
    // rounds to 0.01 s.
    EXPECT_EQ(run(noise(159.0 / 16000.0, 3)).status, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.has("granite5_ctc run: frontend failed on 159 samples (0.01 s) — the clip is too short to produce an "
                "encoder frame."))
        << log.all();
    const std::vector<float> pcm = noise(0.5, 4);
    // From here each call spoils one argument and keeps the others usable, so a refusal can only
    // come from that argument.
    EXPECT_EQ(ops().run(session_, nullptr, 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops().run(session_, pcm.data(), 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops().run(nullptr, pcm.data(), 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    const float* clips[1] = {pcm.data()};
    const int32_t counts[1] = {int32_t(pcm.size())};
    EXPECT_EQ(ops().run_batch(session_, nullptr, counts, 1, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops().run_batch(session_, clips, nullptr, 1, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops().run_batch(session_, clips, counts, 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops().run_batch(nullptr, clips, counts, 1, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // Asks for an abort at each poll. The clip itself is good, so the status comes from the
    // callback and not from the input.
    session_->abort_cb = [](void*) { return true; };
    EXPECT_EQ(run(pcm).status, AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session_->aborted);
    session_->abort_cb = nullptr;
    // The same session and clip succeed once the callback is gone: an abort must not leave the
    // session unusable.
    EXPECT_EQ(run(pcm).status, AURALIS_STATUS_OK);
}

TEST_F(Granite5CtcRun, BatchesEqualSingleRuns) {
    // Default options instead of a forced output, so that the ids can depend on the audio and a
    // mix-up between clips can show.
    open();
    const std::vector<std::vector<std::vector<float>>> batches = {
        {noise(3.0, 5), noise(1.0, 6)},                   // the short clip decodes only its own frames
        {noise(0.4, 7), noise(0.4, 8)},                   // equal lengths
        {noise(0.5, 9), noise(0.2, 10), noise(0.3, 11)},  // mixed lengths
    };
    for (const auto& clips : batches) {
        std::vector<Outcome> singles;
        for (const auto& clip : clips) singles.push_back(run(clip));
        ASSERT_EQ(batch(clips), AURALIS_STATUS_OK);
        // Must hold before the loop, which indexes batch_results by clip.
        ASSERT_EQ(session_->batch_results.size(), clips.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            SCOPED_TRACE(testing::Message() << clips.size() << " clips, clip " << i);
            const auralis_batch_result& b = session_->batch_results[i];
            EXPECT_EQ(b.status, AURALIS_STATUS_OK);
            // Without this, two empty results would compare equal and the test would prove
            // nothing.
            EXPECT_FALSE(singles[i].ids.empty());
            EXPECT_EQ(ids(b), singles[i].ids);
            EXPECT_EQ(b.text, singles[i].text);
            // Falls back to 0 for a batch result without segments, matching the default in
            // Outcome.
            EXPECT_EQ(b.segments.empty() ? 0 : b.segments[0].end_ms, singles[i].segment_end_ms);
        }
    }
}

TEST_F(Granite5CtcRun, ClipWithoutRowsSendsTheBatchClipByClip) {
    open(forced(kHello));
    const std::vector<float> a = noise(0.5, 12), b = noise(0.4, 13), tiny = noise(159.0 / 16000.0, 14);
    // The middle clip is the bad one in each case: a null pointer, a count of 0, or 159 samples.
    // Good clips on both sides show that neither an earlier nor a later neighbour is lost.
    const std::vector<std::pair<std::vector<const float*>, std::vector<int32_t>>> cases = {
        {{a.data(), nullptr, b.data()}, {int32_t(a.size()), 100, int32_t(b.size())}},
        {{a.data(), b.data(), b.data()}, {int32_t(a.size()), 0, int32_t(b.size())}},
        {{a.data(), tiny.data(), b.data()}, {int32_t(a.size()), int32_t(tiny.size()), int32_t(b.size())}},
    };
    for (const auto& [clips, counts] : cases) {
        SCOPED_TRACE(counts[1]);
        // The batch as a whole reports OK; the failure appears only in the status of the clip that
        // caused it.
        ASSERT_EQ(batch(clips, counts), AURALIS_STATUS_OK);
        ASSERT_EQ(session_->batch_results.size(), 3u);
        EXPECT_EQ(session_->batch_results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(session_->batch_results[1].valid);
        for (size_t i : {0u, 2u}) {
            EXPECT_EQ(session_->batch_results[i].status, AURALIS_STATUS_OK);
            EXPECT_EQ(session_->batch_results[i].text, "hello");
        }
    }
    session_->abort_cb = [](void*) { return true; };
    // The empty second clip forces the clip-by-clip path. An abort there ends the whole batch with
    // ABORTED, unlike a bad clip, which only marks its own slot.
    EXPECT_EQ(batch({a, {}}), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session_->aborted);
}

}  // namespace
