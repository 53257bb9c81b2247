// GigaAM runs through the public API and the batch hook on the CPU:
// forced-output models give known text, or nothing; bad, short and aborted
// runs; long audio in windows equals its windows encoded apart; batches equal
// single runs and go clip by clip when a clip is long or gives no features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam_mel.h"
#include "arch/gigaam/gigaam_model.h"
#include "arch/gigaam/gigaam_windows.h"
#include "arch/registry.h"
#include "gigaam_fixture.h"
#include "gigaam_loaded.h"

namespace {

using gigaam_fixture::noise;
using gigaam_fixture::samples_for;

// Runs tiny GigaAM models whose weights or forced output make the right answer computable, and
// checks status, text, token ids and start times. Most tests write a model file, load it on the
// CPU, run a clip and reduce the session's state to a plain value that survives the next run.
// Batch results are reduced to the same value, so a batch can be compared with single runs on the
// same session by equality. Long clips are checked against their windows cut from the mel features
// and encoded separately. Opening another model replaces the session, so values are copied out
// before that happens.
struct Outcome {
    auralis_status status = AURALIS_STATUS_OK;
    bool valid = false;
    std::string text;
    std::vector<int32_t> ids;
    std::vector<int64_t> starts;
    bool operator==(const Outcome&) const = default;
};

// Keeps just the id and start time of a token, the parts both paths are compared on; the rest of
// the token is dropped. The strings and numbers are copied, so the result outlives the session
// state it came from.
Outcome outcome(auralis_status status, bool valid, const std::string& text, const std::vector<auralis_token>& tokens) {
    Outcome o{status, valid, text, {}, {}};
    for (const auralis_token& t : tokens) {
        o.ids.push_back(t.id);
        o.starts.push_back(t.start_ms);
    }
    return o;
}

// The fixture owns one temporary folder and at most one loaded model. Tests call open() before
// anything else, since session() dereferences loaded_ without a check.
class GigaamRun : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("gigaam_run"); }
    void TearDown() override {
        // The model is released before the folder that holds its file is deleted.
        loaded_.reset();
        std::filesystem::remove_all(folder_);
    }
    void open(const gigaam_fixture::Options& o) {
        // The old model goes first, because the new one is written to the same path.
        loaded_.reset();
        gigaam_fixture::make_file(o).write(folder_ + "/model.gguf");
        loaded_ = std::make_unique<gigaam_fixture::Loaded>(folder_ + "/model.gguf", AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded_->status, AURALIS_STATUS_OK);
    }
    // The pointer belongs to loaded_ and dies at the next open(), so callers fetch it afresh
    // instead of keeping it.
    auralis_session* session() { return &loaded_->session(); }
    const auralis::arch_ops* ops() const { return auralis::find_builtin_arch("gigaam"); }
    // Goes through the public auralis_run and reads the session's fields straight after, before
    // another run can replace them. A failed run is reported in the status, not asserted, so tests
    // can expect failures.
    Outcome run(const std::vector<float>& pcm) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        const auralis_status s = auralis_run(session(), pcm.data(), int32_t(pcm.size()), &rp);
        return outcome(s, session()->valid, session()->text, session()->tokens);
    }
    // Calls the architecture's batch hook directly. The clip count comes from clips.size(), so
    // counts must be at least as long; null pointers and zero counts are passed through untouched
    // for the tests of bad clips.
    auralis_status batch(const std::vector<const float*>& clips, const std::vector<int32_t>& counts) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        return ops()->run_batch(session(), clips.data(), counts.data(), int32_t(clips.size()), &rp);
    }
    // The pointers refer into pcm, which the caller keeps alive until the call returns.
    auralis_status batch(const std::vector<std::vector<float>>& pcm) {
        std::vector<const float*> clips;
        std::vector<int32_t> counts;
        for (const auto& clip : pcm) {
            clips.push_back(clip.data());
            counts.push_back(int32_t(clip.size()));
        }
        return batch(clips, counts);
    }
    // at() throws if the batch left fewer results than the test expects, instead of reading past
    // the end.
    Outcome batch_outcome(size_t i) const {
        const auralis_batch_result& b = loaded_->session().batch_results.at(i);
        return outcome(auralis_status(b.status), b.valid, b.text, b.tokens);
    }
    // The session's features of a clip, through the model's front end.
    std::vector<float> features(const std::vector<float>& pcm, int32_t& frames) const {
        std::vector<float> f;
        EXPECT_EQ(auralis::gigaam::gigaam_mel(loaded_->model().mel, pcm.data(), int32_t(pcm.size()), f, frames, 2),
                  AURALIS_STATUS_OK);
        return f;
    }

    std::string folder_;
    std::unique_ptr<gigaam_fixture::Loaded> loaded_;
};

TEST_F(GigaamRun, ForcedModelsGiveKnownResults) {
    const int32_t hello = gigaam_fixture::kHello;
    const std::vector<float> pcm = noise(samples_for(20), 1);  // 5 encoder frames
    open(gigaam_fixture::ctc(hello));
    Outcome r = run(pcm);
    // The five frames all choose the same class, and CTC merges adjacent repeats, so one token
    // remains, starting at 0 ms.
    EXPECT_EQ(r, (Outcome{AURALIS_STATUS_OK, true, "hello", {hello}, {0}}));
    EXPECT_GT(session()->encode_us, 0);

    open(gigaam_fixture::rnnt(hello));
    r = run(pcm);
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.ids, std::vector<int32_t>(50, hello));  // ten a frame
    // Integer division turns a token's index into its frame, and a frame lasts 40 ms: tokens 0 to
    // 9 start at 0, token 10 at 40 and token 49 at 160.
    for (size_t i = 0; i < r.starts.size(); ++i) EXPECT_EQ(r.starts[i], int64_t(i / 10) * 40) << i;
    std::string fifty = "hello";
    for (int i = 1; i < 50; ++i) fifty += " hello";
    EXPECT_EQ(r.text, fifty);

    // With 19 forced, both heads decode to nothing. That is still a successful, valid result,
    // which sets silence apart from a failed run.
    for (const gigaam_fixture::Options& o : {gigaam_fixture::rnnt(19), gigaam_fixture::ctc(19)}) {
        open(o);
        EXPECT_EQ(run(pcm), (Outcome{AURALIS_STATUS_OK, true, "", {}, {}}));
    }
}

TEST_F(GigaamRun, RefusesShortBadAndAbortedRuns) {
    open(gigaam_fixture::ctc(gigaam_fixture::kHello));
    EXPECT_EQ(run(noise(15, 2)).status, AURALIS_STATUS_INVALID_ARGUMENT);  // one sample short of a window
    EXPECT_EQ(run(noise(16, 2)).text, "hello");
    const std::vector<float> pcm = noise(800, 3);
    // The argument checks are tried on the hook itself, with one bad argument at a time: null
    // samples, a count of zero, then a null session.
    EXPECT_EQ(ops()->run(session(), nullptr, 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops()->run(session(), pcm.data(), 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops()->run(nullptr, pcm.data(), 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // The callback asks to stop the first time it is polled, so both the single run and the batch
    // must report the abort.
    session()->abort_cb = [](void*) { return true; };
    EXPECT_EQ(run(pcm).status, AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session()->aborted);
    EXPECT_EQ(batch({pcm, pcm}), AURALIS_STATUS_ABORTED);
    // With the callback gone, the same session must work again: an abort leaves no lasting state
    // that blocks later runs.
    session()->abort_cb = nullptr;
    EXPECT_EQ(run(pcm).status, AURALIS_STATUS_OK);
}

TEST(GigaamWindows, CutsLongAudioIntoBoundedWindows) {
    using auralis::gigaam::GigaamWindow;
    // Flattens a window to {lo, hi, context_lo, context_hi}. The first pair is the range whose
    // states are kept, the second the wider range that is encoded.
    auto bounds = [](int32_t frames) {
        std::vector<std::vector<int32_t>> out;
        for (const GigaamWindow& w : auralis::gigaam::gigaam_windows(frames)) {
            out.push_back({w.lo, w.hi, w.context_lo, w.context_hi});
        }
        return out;
    };
    EXPECT_TRUE(bounds(1).empty());
    // An empty list means the clip is encoded in one pass, which holds up to and including 625
    // encoder frames.
    EXPECT_TRUE(bounds(625).empty());
    // 626 frames split into two halves of 313. Context reaches 50 frames beyond a window but stops
    // at the clip's ends, hence 0 to 363 and 263 to 626.
    EXPECT_EQ(bounds(626), (std::vector<std::vector<int32_t>>{{0, 313, 0, 363}, {313, 626, 263, 626}}));
    EXPECT_EQ(bounds(2000),
              (std::vector<std::vector<int32_t>>{
                  {0, 500, 0, 550}, {500, 1000, 450, 1050}, {1000, 1500, 950, 1550}, {1500, 2000, 1450, 2000}}));
    // The limits fit together: 525 kept frames plus 50 of context on both sides make 625. Two
    // windows hold at most 1050 frames, so 1051 is the smallest length that needs a third.
    for (int32_t frames : {626, 1051, 2000, 7777}) {
        for (const GigaamWindow& w : auralis::gigaam::gigaam_windows(frames)) {
            EXPECT_LE(w.hi - w.lo, 525) << frames;
            EXPECT_LE(w.context_hi - w.context_lo, 625) << frames;
        }
    }
}

TEST_F(GigaamRun, LongAudioEqualsItsWindowsEncodedApart) {
    open(gigaam_fixture::ctc());
    // 2500 mel frames are 625 encoder frames, one pass; 2799 are 700 in two
    // windows, the last of 699 mel frames' worth.
    for (int32_t mel_frames : {2500, 2799}) {
        const std::vector<float> pcm = noise(samples_for(mel_frames), uint32_t(mel_frames));
        ASSERT_EQ(ops()->run(session(), pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OK);
        // A copy, because the encode calls below may work on the same session.
        const std::vector<float> stitched = loaded_->session().states;
        int32_t frames = 0;
        const std::vector<float> all = features(pcm, frames);
        ASSERT_EQ(frames, mel_frames);
        // Four mel frames make one encoder frame, rounded up: 2799 gives 2802 / 4 = 700. d is the
        // width of a state in the fixture's model.
        const int32_t encoder_frames = (frames + 3) / 4, d = 16;
        ASSERT_EQ(stitched.size(), size_t(encoder_frames * d));
        std::vector<auralis::gigaam::GigaamWindow> windows = auralis::gigaam::gigaam_windows(encoder_frames);
        // A clip encoded in one pass has no windows, so one window over the whole clip lets the
        // same comparison serve both lengths.
        if (windows.empty()) windows.push_back({0, encoder_frames, 0, encoder_frames});
        for (const auralis::gigaam::GigaamWindow& w : windows) {
            // The context range is turned into mel frames and clipped to the clip. For 2799 frames
            // the second window's context is 300 to 700, so it starts at 1200 and takes min(1599,
            // 1600) = 1599 frames.
            const int32_t first = 4 * w.context_lo, count = std::min(frames - first, 4 * (w.context_hi - w.context_lo));
            std::vector<float> slice;
            for (int32_t m = 0; m < 8; ++m) {
                // Features are stored band by band, all frames of one band together, so the slice
                // takes the same frame range from each of the 8 bands and keeps that layout.
                const auto band = all.begin() + std::ptrdiff_t(m * frames + first);
                slice.insert(slice.end(), band, band + count);
            }
            const std::vector<float> apart = loaded_->encode(slice, count);
            ASSERT_EQ(apart.size(), size_t((w.context_hi - w.context_lo) * d));
            double worst = 0.0;
            // Context frames are encoded but not compared, as they belong to the neighbouring
            // windows. Rows in apart count from context_lo: frame 350 of a window whose context
            // starts at 300 is row 50.
            for (int32_t t = w.lo; t < w.hi; ++t) {
                for (int32_t i = 0; i < d; ++i) {
                    const float want = apart[size_t((t - w.context_lo) * d + i)];
                    worst = std::max(worst, std::fabs(double(stitched[size_t(t * d + i)]) - want));
                }
            }
            EXPECT_LT(worst, 1e-6) << mel_frames << " frames, window from " << w.lo;
        }
    }
}

TEST_F(GigaamRun, AbortInTheThirdWindowStopsTheRun) {
    open(gigaam_fixture::ctc(gigaam_fixture::kHello));
    // Static, so the lambda can count without capturing. The reset on the next line keeps the
    // count right when the test is repeated in one process.
    static int calls = 0;
    calls = 0;
    session()->abort_cb = [](void*) { return ++calls == 4; };    // the run's own check, then one a window
    const std::vector<float> pcm = noise(samples_for(8000), 4);  // 2000 encoder frames, four windows
    EXPECT_EQ(ops()->run(session(), pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_ABORTED);
    // The callback returns true on the fourth poll alone, so a count of exactly 4 shows that the
    // run stopped there and did not go on to the fourth window.
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(session()->aborted);
    EXPECT_FALSE(session()->valid);
}

TEST_F(GigaamRun, BatchesEqualSingleRuns) {
    gigaam_fixture::Options two_layers = gigaam_fixture::rnnt();
    two_layers.g.pred_layers = 2;
    for (const gigaam_fixture::Options& o : {gigaam_fixture::ctc(), two_layers}) {
        open(o);
        // The mixed batch has clips of 60, 13 and 1 mel frames, which are 15, 4 and 1 encoder
        // frames, so the shorter clips must not be affected by the longest.
        const std::vector<std::vector<std::vector<float>>> batches = {
            {noise(samples_for(40), 8), noise(samples_for(40), 9)},                               // equal
            {noise(samples_for(60), 10), noise(samples_for(13), 11), noise(samples_for(1), 12)},  // mixed
        };
        for (const auto& clips : batches) {
            std::vector<Outcome> singles;
            // The single runs come first and are copied out, as the batch uses the same session.
            for (const auto& clip : clips) singles.push_back(run(clip));
            ASSERT_EQ(batch(clips), AURALIS_STATUS_OK);
            ASSERT_EQ(loaded_->session().batch_results.size(), clips.size());
            size_t decoded = 0;
            for (size_t i = 0; i < clips.size(); ++i) {
                EXPECT_EQ(batch_outcome(i), singles[i]) << i << " of " << clips.size();
                decoded += singles[i].ids.empty() ? 0 : 1;
            }
            // Guards against an empty comparison: if no clip gave a token, batch and single runs
            // would agree without testing the decoder.
            EXPECT_GT(decoded, 0u) << (o.head == gigaam_fixture::Head::ctc ? "ctc" : "rnnt");
        }
    }
}

TEST_F(GigaamRun, LongOrMissingClipsSendTheBatchClipByClip) {
    open(gigaam_fixture::ctc());
    const std::vector<float> a = noise(samples_for(30), 13), b = noise(samples_for(17), 14);
    // 2600 mel frames are 650 encoder frames, above the 625 of one pass, so this clip needs
    // windows. The tiny clip's 10 samples are fewer than the 16 a run needs.
    const std::vector<float> long_clip = noise(samples_for(2600), 15), tiny = noise(10, 16);
    const Outcome alone_a = run(a), alone_b = run(b), alone_long = run(long_clip);
    ASSERT_EQ(batch({a, long_clip, b}), AURALIS_STATUS_OK);
    ASSERT_EQ(loaded_->session().batch_results.size(), 3u);
    EXPECT_EQ(batch_outcome(0), alone_a);
    EXPECT_EQ(batch_outcome(1), alone_long);
    EXPECT_EQ(batch_outcome(2), alone_b);

    // The middle clip is bad in three ways: a null pointer with a positive count, a good pointer
    // with a count of zero, and too few samples for one window.
    const std::vector<std::pair<std::vector<const float*>, std::vector<int32_t>>> cases = {
        {{a.data(), nullptr, b.data()}, {int32_t(a.size()), 100, int32_t(b.size())}},
        {{a.data(), b.data(), b.data()}, {int32_t(a.size()), 0, int32_t(b.size())}},
        {{a.data(), tiny.data(), b.data()}, {int32_t(a.size()), int32_t(tiny.size()), int32_t(b.size())}},
    };
    for (const auto& [clips, counts] : cases) {
        // A bad clip does not fail the batch. The call returns OK, the error sits in that clip's
        // own result, and its neighbours equal their single runs.
        ASSERT_EQ(batch(clips, counts), AURALIS_STATUS_OK);
        ASSERT_EQ(loaded_->session().batch_results.size(), 3u);
        EXPECT_EQ(batch_outcome(0), alone_a);
        EXPECT_EQ(batch_outcome(1).status, AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(batch_outcome(1).valid);
        EXPECT_EQ(batch_outcome(2), alone_b);
    }
    ASSERT_EQ(batch({a, b}), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded_->session().batch_results.size(), 2u);  // each batch starts a fresh list
    // Missing arrays or a batch of no clips, in contrast, fail the whole call.
    EXPECT_EQ(ops()->run_batch(session(), nullptr, nullptr, 1, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    const float* clips[1] = {a.data()};
    const int32_t counts[1] = {int32_t(a.size())};
    EXPECT_EQ(ops()->run_batch(session(), clips, counts, 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace
