// SenseVoice runs through the public API and the batch hook on the CPU:
// forced-output models give known text, language or nothing; too short,
// bad and aborted runs; the long-audio warning; batches equal single runs
// and fall back to clip-by-clip runs when a clip gives no features.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api_session_fixture.h"
#include "arch/registry.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "log_capture.h"
#include "sensevoice_fixture.h"

namespace {

using sensevoice_fixture::forced;
using sensevoice_fixture::kWordStart;

// The length is given in seconds at 16 kHz, so 0.5 gives 8000 samples and 0.01 gives 160. The same
// seed gives the same clip again.
std::vector<float> noise(double seconds, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 0.3f), size_t(seconds * 16000));
}

// A copy of what the session holds after a run. It owns its strings and ids, so the outcomes of
// several runs on one session can be kept and compared later.
struct Outcome {
    auralis_status status = AURALIS_STATUS_OK;
    bool valid = false;
    std::string text, raw_text, language;
    std::vector<int32_t> ids;
    int32_t n_segments = 0;
    int64_t segment_end_ms = 0;
};

class SenseVoiceRun : public fixture::ApiSessionTest {
protected:
    // This name hides the open() of the base class, which is why the call inside is qualified. A
    // test may call it several times to go on with another model.
    void open(const sensevoice_fixture::Options& o = {}) { ApiSessionTest::open(sensevoice_fixture::make_file(o)); }
    // Also called after failed runs, so it must not assume that there is a segment: segment_end_ms
    // then stays 0.
    Outcome result(auralis_status status) const {
        Outcome r;
        r.status = status;
        r.valid = session_->valid;
        r.text = auralis_result_text(session_);
        r.raw_text = auralis_result_raw_text(session_);
        r.language = auralis_result_language(session_);
        for (const auralis_token& t : session_->tokens) r.ids.push_back(t.id);
        r.n_segments = auralis_result_n_segments(session_);
        if (!session_->segments.empty()) r.segment_end_ms = session_->segments[0].end_ms;
        return r;
    }
    // The language is set after the init call, which would otherwise overwrite it.
    Outcome run(const std::vector<float>& pcm, const char* language = nullptr) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        rp.language = language;
        return result(auralis_run(session_, pcm.data(), int32_t(pcm.size()), &rp));
    }
    // Taking raw pointers and counts lets a test pass a null clip or a count of 0 beside a valid
    // buffer, which the overload for vectors cannot express.
    auralis_status batch(const std::vector<const float*>& clips, const std::vector<int32_t>& counts) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        return run_batch(clips, counts, &rp);
    }
    auralis_status batch(const std::vector<std::vector<float>>& pcm) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        return run_batch(pcm, &rp);
    }
    static std::vector<int32_t> ids(const auralis_batch_result& r) {
        std::vector<int32_t> out;
        for (const auralis_token& t : r.tokens) out.push_back(t.id);
        return out;
    }
};

TEST_F(SenseVoiceRun, ForcedModelsGiveKnownResults) {
    // The id is looked up by its piece, so the test does not depend on where the vocabulary puts
    // it.
    const int32_t hello = sensevoice_fixture::piece_id(kWordStart + "hello");
    open(forced(kWordStart + "hello"));
    Outcome r = run(noise(1.0, 1));
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.text, "hello");
    // A full second of audio gives one id, so repeats of the forced piece are joined into one
    // token. The word-start mark of the piece does not reach the text.
    EXPECT_EQ(r.ids, std::vector<int32_t>{hello});
    EXPECT_EQ(r.n_segments, 1);
    // 16000 samples at 16 kHz are 1000 ms: the segment ends with the clip.
    EXPECT_EQ(r.segment_end_ms, 1000);
    EXPECT_EQ(r.language, "");

    // A language token counts as a valid result although the text is empty; only raw_text shows
    // the token itself. When the caller names a language, the result reports none, even with the
    // same forced model.
    open(forced("<|en|>"));
    r = run(noise(0.5, 2));
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.language, "en");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.raw_text, "<|en|>");
    EXPECT_EQ(run(noise(0.5, 2), "zh").language, "");

    // A run that yields only blanks succeeds but is not valid, so callers must look at both.
    open(forced("<blank>"));
    r = run(noise(0.5, 3));
    EXPECT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.n_segments, 0);
}

TEST_F(SenseVoiceRun, RefusesShortBadAndAbortedRuns) {
    open(forced(kWordStart + "hello"));
    log_capture::LogCapture log;
    EXPECT_EQ(run(noise(0.01, 4)).status, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("sensevoice run: input too short for kaldi fbank (n_samples=160")) << log.all();
    const std::vector<float> pcm = noise(0.5, 5);
    const auralis::arch_ops* ops = auralis::find_builtin_arch("sensevoice");
    // These calls go straight to the architecture's hook, so the hook itself must refuse a null
    // buffer, a count of 0 and a null session, without auralis_run in front of it.
    EXPECT_EQ(ops->run(session_, nullptr, 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops->run(session_, pcm.data(), 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops->run(nullptr, pcm.data(), 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // The callback asks to stop every time it is polled. The clip is long enough to pass the
    // length check, so the abort is what ends the run. For a batch it becomes the status of the
    // whole call.
    session_->abort_cb = [](void*) { return true; };
    EXPECT_EQ(run(pcm).status, AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session_->aborted);
    EXPECT_EQ(batch({pcm, pcm}), AURALIS_STATUS_ABORTED);
    // With the callback gone, the same session must work again after an abort.
    session_->abort_cb = nullptr;
    EXPECT_EQ(run(pcm).status, AURALIS_STATUS_OK);
}

TEST_F(SenseVoiceRun, LongAudioWarnsAndIsDecoded) {
    open(forced(kWordStart + "hello"));
    // 31.0 s is one second past the model's stated 30000 ms, which brings a warning but no
    // refusal.
    const std::vector<float> long_clip = noise(31.0, 6), short_clip = noise(0.5, 7);
    log_capture::LogCapture log;
    const Outcome r = run(long_clip);
    EXPECT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello");
    EXPECT_TRUE(log.has(auralis::kLogWarning, "sensevoice run: audio is 31.0 s, beyond the ~30 s window")) << log.all();
    ASSERT_EQ(batch({short_clip, long_clip}), AURALIS_STATUS_OK);
    // The long clip comes second, so the index in the message is tested too. The line logged by
    // the single run above has no utterance number and cannot satisfy this check.
    EXPECT_TRUE(log.has(auralis::kLogWarning, "sensevoice run: utterance 1: audio is 31.0 s")) << log.all();
    EXPECT_FALSE(log.has("utterance 0:"));
    ASSERT_EQ(session_->batch_results.size(), 2u);
    for (const auralis_batch_result& b : session_->batch_results) EXPECT_EQ(b.text, "hello");
}

TEST_F(SenseVoiceRun, BatchesEqualSingleRuns) {
    // The plain model is used because a forced one gives the same text for every clip, which would
    // hide results that were swapped between clips.
    open();
    const std::vector<std::vector<std::vector<float>>> batches = {
        {noise(0.6, 8), noise(0.6, 9)},                    // equal lengths
        {noise(0.8, 10), noise(0.3, 11), noise(0.5, 12)},  // mixed lengths
    };
    for (const auto& clips : batches) {
        std::vector<Outcome> singles;
        // The single runs come first and are copied out, since the batch uses the same session.
        for (const auto& clip : clips) singles.push_back(run(clip));
        ASSERT_EQ(batch(clips), AURALIS_STATUS_OK);
        ASSERT_EQ(session_->batch_results.size(), clips.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            const auralis_batch_result& b = session_->batch_results[i];
            EXPECT_EQ(b.status, AURALIS_STATUS_OK) << i;
            EXPECT_EQ(b.valid, singles[i].valid) << i;
            EXPECT_EQ(ids(b), singles[i].ids) << i;
            EXPECT_EQ(b.text, singles[i].text) << i;
            // A clip without segments counts as 0, the value an Outcome keeps in that case.
            EXPECT_EQ(b.segments.empty() ? 0 : b.segments[0].end_ms, singles[i].segment_end_ms) << i;
        }
    }
}

TEST_F(SenseVoiceRun, ClipWithoutFeaturesSendsTheBatchClipByClip) {
    open(forced(kWordStart + "hello"));
    const std::vector<float> a = noise(0.5, 13), b = noise(0.4, 14), tiny = noise(0.01, 15);
    // The middle clip is the bad one, first by a null pointer with a count of 100, then by a valid
    // pointer with a count of 0. That way a good clip on each side shows that the failure does not
    // spread.
    const std::vector<std::pair<std::vector<const float*>, std::vector<int32_t>>> cases = {
        {{a.data(), nullptr, b.data()}, {int32_t(a.size()), 100, int32_t(b.size())}},
        {{a.data(), b.data(), b.data()}, {int32_t(a.size()), 0, int32_t(b.size())}},
    };
    for (const auto& [clips, counts] : cases) {
        // The call as a whole succeeds; the failure appears only in the result of the clip
        // concerned.
        ASSERT_EQ(batch(clips, counts), AURALIS_STATUS_OK);
        ASSERT_EQ(session_->batch_results.size(), 3u);
        EXPECT_EQ(session_->batch_results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(session_->batch_results[1].valid);
        for (size_t i : {0u, 2u}) {
            EXPECT_EQ(session_->batch_results[i].status, AURALIS_STATUS_OK);
            EXPECT_EQ(session_->batch_results[i].text, "hello");
        }
    }
    // A clip too short for one frame fails alone with the run's status.
    ASSERT_EQ(batch({a, tiny}), AURALIS_STATUS_OK);
    ASSERT_EQ(session_->batch_results.size(), 2u);
    EXPECT_EQ(session_->batch_results[0].text, "hello");
    EXPECT_EQ(session_->batch_results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
    const auralis::arch_ops* ops = auralis::find_builtin_arch("sensevoice");
    // Missing arrays or a clip count of 0 fail the whole call, unlike a single bad clip.
    EXPECT_EQ(ops->run_batch(session_, nullptr, nullptr, 1, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    const float* clips[1] = {a.data()};
    const int32_t counts[1] = {int32_t(a.size())};
    EXPECT_EQ(ops->run_batch(session_, clips, counts, 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace
