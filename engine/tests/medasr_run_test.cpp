// MedASR runs through the public API and the batch hook on the CPU:
// forced-output models give known text or a valid empty result; short, bad
// and aborted runs; the warning past the rotary range; batches equal single
// runs and fall back to clip-by-clip runs when a clip gives no encoder frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_session_fixture.h"
#include "arch/medasr/medasr_model.h"
#include "arch/registry.h"
#include "log_capture.h"
#include "medasr_fixture.h"

namespace {

using medasr_fixture::forced;
using medasr_fixture::kWordStart;

// Noise lasting `mel_frames` frames of the tiny front end (window 400, hop 160).
std::vector<float> noise(int32_t mel_frames, uint32_t seed) {
    // The exact number of samples for that many whole windows without padding: one frame takes
    // 400, 7 frames take 400 + 6 * 160 = 1360. One sample less would lose a frame.
    return fixture::fill_values(fixture::Fill::random(seed, 0.3f), size_t(400 + (mel_frames - 1) * 160));
}

// A common form for single runs and batch entries, so that both can be compared field by field.
struct Outcome {
    auralis_status status = AURALIS_STATUS_OK;
    bool valid = false;
    std::string text, raw_text;
    std::vector<int32_t> ids;
    std::vector<int64_t> starts;
};

// Copies what the checks need out of the session or batch entry. The copy matters because the next
// run on the same session replaces its results, while the earlier outcomes are still to be
// compared.
Outcome outcome_of(auralis_status status, bool valid, const std::string& text, const std::string& raw,
                   const std::vector<auralis_token>& tokens) {
    Outcome r{status, valid, text, raw, {}, {}};
    for (const auralis_token& t : tokens) {
        r.ids.push_back(t.id);
        r.starts.push_back(t.start_ms);
    }
    return r;
}

class MedAsrRun : public fixture::ApiSessionTest {
protected:
    // Hides the base method to accept fixture options. Without an argument the model has no forced
    // output, so its tokens depend on the audio.
    void open(const medasr_fixture::Options& o = {}) { ApiSessionTest::open(medasr_fixture::make_file(o)); }
    auralis::medasr::MedAsrSession& session() { return *static_cast<auralis::medasr::MedAsrSession*>(session_); }
    // Goes through the public call with null parameters, that is, with defaults. The texts are
    // read whatever the status, so a refused run gives an Outcome too.
    Outcome run(const std::vector<float>& pcm) {
        const auralis_status s = auralis_run(session_, pcm.data(), int32_t(pcm.size()), nullptr);
        return outcome_of(s, session_->valid, auralis_result_text(session_), auralis_result_raw_text(session_),
                          session_->tokens);
    }
    // at() throws if the batch produced fewer entries than expected, so a missing entry cannot be
    // read by mistake.
    Outcome batch_outcome(size_t i) const {
        const auralis_batch_result& b = session_->batch_results.at(i);
        return outcome_of(auralis_status(b.status), b.valid, b.text, b.raw_text, b.tokens);
    }
};

// A forced model favours the same class on every frame. 100 mel frames give 24 encoder frames, and
// CTC merges repeats of a class, so a single token remains and it starts at 0 ms.
TEST_F(MedAsrRun, ForcedModelsGiveKnownResults) {
    const int32_t hello = medasr_fixture::piece_id(kWordStart + "hello");
    open(forced(hello));
    Outcome r = run(noise(100, 1));
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.text, "hello");
    // The raw text keeps the space that comes from the word-start mark; the text above has it
    // trimmed.
    EXPECT_EQ(r.raw_text, " hello");
    EXPECT_EQ(r.ids, std::vector<int32_t>{hello});
    EXPECT_EQ(r.starts, std::vector<int64_t>{0});
    EXPECT_EQ(session().timestamps, AURALIS_TIMESTAMPS_TOKEN);
    EXPECT_EQ(session().last_output, nullptr);  // forgotten once the run ended
    EXPECT_GT(session().frontend_us, 0);
    EXPECT_GT(session().encode_us, 0);

    // Both must end as a successful, valid result without tokens: silence is an answer, not an
    // error.
    for (int32_t silent : {3, 0}) {  // a class never emitted, and the blank
        SCOPED_TRACE(silent);
        open(forced(silent));
        r = run(noise(60, 2));
        EXPECT_EQ(r.status, AURALIS_STATUS_OK);
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.text, "");
        EXPECT_TRUE(r.ids.empty());
    }
}

TEST_F(MedAsrRun, RefusesShortBadAndAbortedRuns) {
    open(forced(medasr_fixture::piece_id(kWordStart + "hello")));
    log_capture::LogCapture log;
    // 7 mel frames give one encoder frame, 6 none.
    EXPECT_EQ(run(noise(7, 3)).status, AURALIS_STATUS_OK);
    // Two stages with kernel 3 and stride 2 turn 7 frames into 3 and then 1, but 6 into 2, which
    // is too few for the second kernel.
    EXPECT_EQ(run(noise(6, 3)).status, AURALIS_STATUS_INPUT_TOO_SHORT);
    EXPECT_TRUE(log.has("medasr run: the clip gives 6 mel frames, too few for one encoder frame (7 needed)"))
        << log.all();
    const std::vector<float> pcm = noise(30, 4);
    // 399 samples do not fill one window of 400, so there is not even one mel frame. This is
    // reported as a bad argument, unlike a clip that has mel frames but no encoder frame.
    EXPECT_EQ(run(std::vector<float>(pcm.begin(), pcm.begin() + 399)).status, AURALIS_STATUS_INVALID_ARGUMENT);
    const auralis::arch_ops* ops = auralis::find_builtin_arch("medasr");
    // Calls the architecture's entry directly to show that it checks for null samples, a zero
    // count and a null session itself, without help from the public function.
    EXPECT_EQ(ops->run(session_, nullptr, 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops->run(session_, pcm.data(), 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops->run(nullptr, pcm.data(), 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // Asks to stop at the first poll. The lambda captures nothing, so it converts to a plain
    // function pointer.
    session_->abort_cb = [](void*) { return true; };
    EXPECT_EQ(run(pcm).status, AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session_->aborted);
    // An abort ends the whole batch with its own status, whereas a bad clip only marks its own
    // entry.
    EXPECT_EQ(run_batch({pcm, pcm}), AURALIS_STATUS_ABORTED);
    session_->abort_cb = nullptr;
    // The same session must work again once the callback is gone: an aborted run leaves no lasting
    // state behind.
    EXPECT_EQ(run(pcm).status, AURALIS_STATUS_OK);

    auralis::medasr::MedAsrModel foreign;  // a model of no architecture
    auralis_session* other = nullptr;
    EXPECT_EQ(auralis::medasr::medasr_init_context(&foreign, nullptr, &other), AURALIS_STATUS_INVALID_ARGUMENT);
    // On refusal the output pointer stays null, so the caller has nothing to free.
    EXPECT_EQ(other, nullptr);
}

TEST_F(MedAsrRun, AudioPastTheRotaryRangeWarnsAndIsDecoded) {
    open(forced(medasr_fixture::piece_id(kWordStart + "hello")));
    // 71 mel frames give 17 encoder frames of 40 ms, one past the range of
    // 16; 70 give 16.
    const std::vector<float> past = noise(71, 5), inside = noise(70, 6);
    log_capture::LogCapture log;
    // Runs the clip at the limit first, while the log is still empty, so that the next check can
    // show that exactly 16 frames give no warning.
    EXPECT_EQ(run(inside).text, "hello");
    EXPECT_FALSE(log.has("RoPE range")) << log.all();
    const Outcome r = run(past);
    EXPECT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello");
    EXPECT_TRUE(log.has(auralis::kLogWarning,
                        "medasr run: audio is 0.7 s (17 encoder frames), beyond the 16-frame RoPE range this model "
                        "was trained on; transcription may be degraded past this point."))
        << log.all();
    // Drops the warning of the single run, which would otherwise remain in the log while the batch
    // messages are checked.
    log.clear();
    ASSERT_EQ(run_batch({inside, past}), AURALIS_STATUS_OK);
    // Utterances are counted from 0, so the second clip is number 1; the first one is inside the
    // range and must not be named.
    EXPECT_TRUE(log.has(auralis::kLogWarning, "medasr run: utterance 1: audio is 0.7 s (17 encoder frames)"))
        << log.all();
    EXPECT_FALSE(log.has("utterance 0:"));
    ASSERT_EQ(session_->batch_results.size(), 2u);
    for (const auralis_batch_result& b : session_->batch_results) EXPECT_EQ(b.text, "hello");
}

TEST_F(MedAsrRun, BatchesEqualSingleRuns) {
    open();
    // The mixed batch gives 29, 9 and 18 encoder frames, so two clips are padded and the longest
    // is not.
    const std::vector<std::vector<std::vector<float>>> batches = {
        {noise(90, 8), noise(90, 9)},                    // equal lengths
        {noise(120, 10), noise(40, 11), noise(75, 12)},  // mixed lengths
    };
    for (const auto& clips : batches) {
        std::vector<Outcome> singles;
        // The single runs come first and use the same session, so the batch also has to work on a
        // session that has already been used.
        for (const auto& clip : clips) singles.push_back(run(clip));
        ASSERT_EQ(run_batch(clips), AURALIS_STATUS_OK);
        ASSERT_EQ(session_->batch_results.size(), clips.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            const Outcome b = batch_outcome(i);
            // Without this check two empty results would count as equal and the comparison would
            // prove nothing.
            EXPECT_FALSE(singles[i].ids.empty()) << i;
            EXPECT_EQ(b.status, AURALIS_STATUS_OK) << i;
            EXPECT_TRUE(b.valid) << i;
            EXPECT_EQ(b.ids, singles[i].ids) << i;
            EXPECT_EQ(b.starts, singles[i].starts) << i;
            EXPECT_EQ(b.text, singles[i].text) << i;
        }
    }
}

TEST_F(MedAsrRun, ClipWithoutEncoderFramesSendsTheBatchClipByClip) {
    open(forced(medasr_fixture::piece_id(kWordStart + "hello")));
    const std::vector<float> a = noise(50, 13), b = noise(40, 14), short_clip = noise(6, 15);
    // The pointers refer to the vectors declared above, which must outlive the cases; middle is
    // the status expected for the second clip.
    struct Case {
        const char* name;
        std::vector<const float*> clips;
        std::vector<int32_t> counts;
        auralis_status middle;
    };
    // The first case has a null pointer with a count of 100, the second a good pointer with a
    // count of 0, so each bad input is tested by itself.
    const Case cases[] = {
        {"no samples",
         {a.data(), nullptr, b.data()},
         {int32_t(a.size()), 100, int32_t(b.size())},
         AURALIS_STATUS_INVALID_ARGUMENT},
        {"empty clip",
         {a.data(), b.data(), b.data()},
         {int32_t(a.size()), 0, int32_t(b.size())},
         AURALIS_STATUS_INVALID_ARGUMENT},
        {"too short for one encoder frame",
         {a.data(), short_clip.data(), b.data()},
         {int32_t(a.size()), int32_t(short_clip.size()), int32_t(b.size())},
         AURALIS_STATUS_INPUT_TOO_SHORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call as a whole succeeds although one clip fails; the failure is found only in that
        // clip's entry.
        ASSERT_EQ(run_batch(c.clips, c.counts), AURALIS_STATUS_OK);
        ASSERT_EQ(session_->batch_results.size(), 3u);
        EXPECT_EQ(session_->batch_results[1].status, c.middle);
        EXPECT_FALSE(session_->batch_results[1].valid);
        // The clips on both sides of the bad one must still be decoded, and their results must
        // stay at their own positions.
        for (size_t i : {0u, 2u}) {
            EXPECT_EQ(session_->batch_results[i].status, AURALIS_STATUS_OK);
            EXPECT_EQ(session_->batch_results[i].text, "hello");
        }
    }
    // Each call starts a fresh list of results.
    ASSERT_EQ(run_batch({a}), AURALIS_STATUS_OK);
    // The last case left three entries, so a list that was not cleared would now hold four.
    EXPECT_EQ(session_->batch_results.size(), 1u);
    const auralis::arch_ops* ops = auralis::find_builtin_arch("medasr");
    EXPECT_EQ(ops->run_batch(session_, nullptr, nullptr, 1, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    const float* clips[1] = {a.data()};
    const int32_t counts[1] = {int32_t(a.size())};
    EXPECT_EQ(ops->run_batch(session_, clips, counts, 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace
