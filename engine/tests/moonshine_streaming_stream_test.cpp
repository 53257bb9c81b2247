// Moonshine Streaming streams: the MSST record and the update interval,
// progress, interim and final decodes, revision and the stable prefix, the
// frame limit, reset and abort, the hooks' own refusals, and a stream fed in
// pieces of any size that commits the offline run's cross keys and values
// and ends in its transcript. Streams are opened through the runtime's
// stream calls, as a caller would.
#include "arch/moonshine_streaming/moonshine_streaming_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_run.h"
#include "attention_reference.h"
#include "auralis.h"
#include "log_capture.h"
#include "moonshine_streaming_loaded.h"
#include "runtime/stream_path.h"
#include "runtime/tensor_binding.h"

namespace {

namespace sf = moonshine_streaming_fixture;
using auralis::auralis_moonshine_streaming_stream_ext;

// Takes a session through begin, feed and finish, and reads the outcome from the progress record,
// the result text and the stream state inside the session. The fixture's open loads a model and
// calls begin, which can be called again on the same session for a fresh stream. The expected
// numbers follow from the small geometry: a frame of 32 samples lasts 2 ms, and the newest two
// frames are held back as look-ahead until finish. Some tests call the architecture's hooks
// directly to see their own checks.
constexpr int32_t kSpf = 32;  // samples per encoder frame of the fixture (4 frames of 8)

// Builds a well-formed record; a test that wants a wrong size or tag overwrites the field
// afterwards.
auralis_moonshine_streaming_stream_ext msst(int32_t interval_ms) {
    return {sizeof(auralis_moonshine_streaming_stream_ext), auralis::kMoonshineStreamingStreamTag, 0, interval_ms, 0};
}

// Returns a copy, so values taken from the cache after one run can be compared once a later stream
// has written the same cache.
std::vector<float> tensor_values(const ggml_tensor* t) {
    std::vector<float> out;
    EXPECT_TRUE(auralis::tensor_to_f32(t, out, "test"));
    return out;
}

class MoonshineStreamingStream : public sf::Loaded {
protected:
    void open(const fixture::ModelSpec& description,
              int32_t interval_ms = 16) {  // 16 ms: an interim decode every 8 frames
        ASSERT_EQ(load(description), AURALIS_STATUS_OK);
        begin(interval_ms);
    }
    void begin(int32_t interval_ms) {
        // The stream parameters hold a pointer to ext_. As a member it stays valid after this
        // function returns, while params and stream do not.
        ext_ = msst(interval_ms);
        const auralis_stream_params stream{sizeof(auralis_stream_params), &ext_};
        auralis_run_params params;
        auralis_run_params_init(&params);
        ASSERT_EQ(auralis::stream_begin(session_, &params, &stream), AURALIS_STATUS_OK);
    }
    // Feeds the samples in pieces of `piece`; the last progress in `last`.
    void feed(const std::vector<float>& pcm, size_t piece, auralis_stream_progress* last = nullptr) {
        // piece must be above zero or the loop never advances. The last piece may be shorter: 1920
        // samples in pieces of 333 end with one of 255.
        for (size_t at = 0; at < pcm.size(); at += piece) {
            const int32_t n = int32_t(std::min(piece, pcm.size() - at));
            ASSERT_EQ(auralis::stream_feed(session_, pcm.data() + at, n, last), AURALIS_STATUS_OK) << "at " << at;
        }
    }
    // Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a failure
    // the caller still gets a progress record.
    auralis_stream_progress finish() {
        auralis_stream_progress progress{};
        EXPECT_EQ(auralis::stream_finish(session_, &progress), AURALIS_STATUS_OK);
        return progress;
    }
    auralis::MoonshineStreamState& state() { return session().stream; }
    std::string text() { return auralis_result_text(session_); }

    auralis_moonshine_streaming_stream_ext ext_{};
};

TEST(MoonshineStreamingInterval, FramesBetweenDecodes) {
    // The interval in samples is divided by the frame size and rounded up, with one frame as the
    // minimum. 250 ms are 4000 samples, or 12.5 frames of 320, hence 13; 0 ms still gives 1.
    for (const auto& [ms, frames] : {std::pair{240, 12}, {250, 13}, {0, 1}, {1, 1}}) {
        EXPECT_EQ(auralis::moonshine_streaming_interval_frames(ms, 320), frames) << ms << " ms";
    }
    // 16 ms are 256 samples, or 8 frames of 32.
    EXPECT_EQ(auralis::moonshine_streaming_interval_frames(16, kSpf), 8);
    // The first argument is null here, so the answer rests on the kind and the tag, and both must
    // match.
    EXPECT_TRUE(auralis::moonshine_streaming_accepts_extension(nullptr, auralis::kExtensionStream,
                                                               auralis::kMoonshineStreamingStreamTag));
    EXPECT_FALSE(auralis::moonshine_streaming_accepts_extension(nullptr, auralis::kExtensionRun,
                                                                auralis::kMoonshineStreamingStreamTag));
    EXPECT_FALSE(auralis::moonshine_streaming_accepts_extension(nullptr, auralis::kExtensionStream, 0x54535256u));
}

TEST_F(MoonshineStreamingStream, TheRecordIsCheckedAndItsIntervalTaken) {
    ASSERT_EQ(load(sf::model_description()), AURALIS_STATUS_OK);
    struct Case {
        const char* what;
        uint64_t size;
        uint32_t tag;
        int32_t interval;
        auralis_status status;
        int32_t frames;
    };
    // An interval of -1 selects the default of 240 ms, which is 3840 samples or 120 of the
    // fixture's frames; -2 is refused. The size must be 24.
    const std::vector<Case> cases = {
        {"size 20", 20, auralis::kMoonshineStreamingStreamTag, 16, AURALIS_STATUS_BAD_STRUCT_SIZE, 0},
        {"tag VRST", 24, 0x54535256u, 16, AURALIS_STATUS_INVALID_ARGUMENT, 0},
        {"interval -2", 24, auralis::kMoonshineStreamingStreamTag, -2, AURALIS_STATUS_INVALID_ARGUMENT, 0},
        {"interval -1: 240 ms", 24, auralis::kMoonshineStreamingStreamTag, -1, AURALIS_STATUS_OK, 120},
        {"interval 16 ms", 24, auralis::kMoonshineStreamingStreamTag, 16, AURALIS_STATUS_OK, 8},
    };
    auralis_run_params params;
    auralis_run_params_init(&params);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auralis_moonshine_streaming_stream_ext ext = msst(c.interval);
        ext.struct_size = c.size;
        ext.tag = c.tag;
        const auralis_stream_params stream{sizeof(auralis_stream_params), &ext};
        EXPECT_EQ(auralis::moonshine_streaming_stream_validate(session_, &params, &stream), c.status);
        // begin must reach the same verdict as validate, so a bad record is refused whichever hook
        // sees it first.
        EXPECT_EQ(auralis::moonshine_streaming_stream_begin(session_, &params, &stream), c.status);
        if (c.status == AURALIS_STATUS_OK) {
            EXPECT_EQ(state().interval_frames, c.frames);
        }
    }
    // Without stream parameters the default interval applies, the same 120 frames as for -1.
    EXPECT_EQ(auralis::moonshine_streaming_stream_validate(session_, &params, nullptr), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::moonshine_streaming_stream_begin(session_, &params, nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(state().interval_frames, 120);
    EXPECT_EQ(state().samples_per_frame, kSpf);
    EXPECT_EQ(state().left_context, 6);
    EXPECT_EQ(state().right_context, 2);
}

TEST_F(MoonshineStreamingStream, HooksRefuseWhatHasNoStreamOrNoSamples) {
    ASSERT_EQ(load(sf::model_description()), AURALIS_STATUS_OK);
    const std::vector<float> pcm(64, 0.1f);
    // No stream has begun yet, so feed and finish are refused even though the samples are good.
    EXPECT_EQ(auralis::moonshine_streaming_stream_feed(session_, pcm.data(), 64, nullptr),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::moonshine_streaming_stream_finish(session_, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // From here a stream is open, so the refusals below come from the sample arguments. A null
    // pointer is accepted only together with a count of zero.
    begin(16);
    EXPECT_EQ(auralis::moonshine_streaming_stream_feed(session_, pcm.data(), -1, nullptr),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::moonshine_streaming_stream_feed(session_, nullptr, 5, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::moonshine_streaming_stream_feed(session_, nullptr, 0, nullptr), AURALIS_STATUS_OK);
    auralis_run_params params;
    auralis_run_params_init(&params);
    EXPECT_EQ(auralis_run(session_, pcm.data(), 64, &params), AURALIS_STATUS_INVALID_ARGUMENT);  // the stream is open
}

TEST_F(MoonshineStreamingStream, ProgressInterimDecodesAndRevision) {
    open(sf::forced({10, 11, 12}));
    auralis_stream_progress progress{};
    feed(std::vector<float>(64, 0.1f), 64, &progress);  // 2 frames: all of it still look-ahead
    EXPECT_EQ(state().committed, 0);
    EXPECT_FALSE(progress.updated);
    EXPECT_EQ(progress.audio_received_ms, 4);
    EXPECT_EQ(progress.audio_decoded_ms, 0);
    // Lag is the audio received less the audio decoded, here 4 - 0.
    EXPECT_EQ(progress.lag_ms, 4);

    const std::vector<float> pcm = sf::clip(kSpf * 20);
    feed({pcm.begin(), pcm.begin() + 7 * kSpf}, 7 * kSpf, &progress);  // 9 frames, 7 committed: below the interval
    EXPECT_EQ(state().committed, 7);
    EXPECT_FALSE(session().valid);
    // The decoded time follows the committed frames, not the decoder: 7 frames of 2 ms make 14 ms
    // although no interim decode has run.
    EXPECT_EQ(progress.audio_decoded_ms, 14);
    feed({pcm.begin(), pcm.begin() + kSpf}, kSpf, &progress);  // the eighth frame: the first interim decode
    EXPECT_EQ(state().committed_at_decode, 8);
    EXPECT_TRUE(progress.updated);
    EXPECT_EQ(progress.revision, 1);
    EXPECT_EQ(text(), sf::text_of({10, 11, 12}));
    feed({pcm.begin(), pcm.begin() + 8 * kSpf}, 8 * kSpf, &progress);  // the same text again
    // 16 committed frames less the 8 at the last decode reach the interval again. The decode runs,
    // but unchanged text raises neither the flag nor the revision.
    EXPECT_EQ(state().committed_at_decode, 16);
    EXPECT_FALSE(progress.updated);
    EXPECT_EQ(progress.revision, 1);
    EXPECT_EQ(session().stream_counters.n_tokens, 0);  // two hypotheses so far
    feed({pcm.begin(), pcm.begin() + 8 * kSpf}, 8 * kSpf, &progress);
    // The third equal hypothesis makes all three tokens stable.
    EXPECT_EQ(session().stream_counters.n_tokens, 3);

    const int64_t received = progress.audio_received_ms;
    progress = finish();
    EXPECT_TRUE(progress.updated);
    // The final transcript counts as an update even when its text equals the last interim one.
    EXPECT_EQ(progress.revision, 2);
    // finish also commits the two look-ahead frames, so the decoded time catches up: 832 samples
    // were fed, or 26 frames and 52 ms.
    EXPECT_EQ(progress.audio_decoded_ms, received);
    EXPECT_EQ(progress.lag_ms, 0);
    EXPECT_EQ(text(), sf::text_of({10, 11, 12}));
}

// The prefix is what the latest hypotheses have in common, and it stays 0 until three exist. The
// third call compares 5 7 9, 5 7 8 and 5 7 9 2, which share two tokens; a following 6 shares none.
// With a history of 1 the newest hypothesis stands alone, so both of its tokens count.
TEST(MoonshineStreamingStablePrefix, TheHypothesesMustAgree) {
    auralis::MoonshineStreamingSession session;
    EXPECT_EQ(auralis::moonshine_streaming_stable_prefix(session, {5, 7, 9}), 0);
    EXPECT_EQ(auralis::moonshine_streaming_stable_prefix(session, {5, 7, 8}), 0);
    EXPECT_EQ(auralis::moonshine_streaming_stable_prefix(session, {5, 7, 9, 2}), 2);
    EXPECT_EQ(auralis::moonshine_streaming_stable_prefix(session, {6}), 0);
    session.stream_counters.stable_history = 1;
    EXPECT_EQ(auralis::moonshine_streaming_stable_prefix(session, {6, 1}), 2);
}

TEST_F(MoonshineStreamingStream, FedInAnyPiecesTheStreamCommitsTheOfflineRun) {
    const fixture::ModelSpec description = sf::forced({10, 11, 12});
    const std::vector<float> pcm = sf::clip(kSpf * 60, 9);  // 60 encoder frames
    ASSERT_EQ(load(description), AURALIS_STATUS_OK);
    auralis_run_params params;
    auralis_run_params_init(&params);
    ASSERT_EQ(auralis_run(session_, pcm.data(), int32_t(pcm.size()), &params), AURALIS_STATUS_OK);
    const std::string offline_text = text();
    ASSERT_EQ(session().kv.T_enc, 60);
    // Copied out before any stream begins, because the streams below write their own values into
    // the session's cache.
    const std::vector<float> offline_k = tensor_values(session().kv.cross_k);
    const std::vector<float> offline_v = tensor_values(session().kv.cross_v);
    // Pieces of 1, 7 and 333 samples do not line up with the 32-sample frames, and 3200 exceeds
    // the clip's 1920 samples, so everything arrives in one feed.
    for (size_t piece : {1, 7, 333, 3200}) {
        SCOPED_TRACE(piece);
        begin(16);
        feed(pcm, piece);
        finish();
        EXPECT_EQ(state().committed, 60);
        EXPECT_EQ(text(), offline_text);
        // Forced outputs give the same text whatever the audio, so the cross keys and values are
        // what show that the encoder agrees. They are held to a small relative error, not to equal
        // bits.
        EXPECT_LT(ref::relative_rms(tensor_values(session().kv.cross_k), offline_k), 1e-5);
        EXPECT_LT(ref::relative_rms(tensor_values(session().kv.cross_v), offline_v), 1e-5);
    }
    // A tail of fl to 3 fl samples past the last whole encoder frame is not
    // encoded by the stream (the offline run pads it into one more frame).
    begin(16);
    // 59 whole frames and 24 samples, which is three times the frame length of 8 and still short
    // of a 60th frame.
    feed(std::vector<float>(pcm.begin(), pcm.begin() + 59 * kSpf + 24), 500);
    finish();
    EXPECT_EQ(state().committed, 59);
}

TEST_F(MoonshineStreamingStream, TheFrameLimitEndsTheTranscriptAndFinishDoesNotDecodeAgain) {
    open(sf::forced({10, 11, 12}));
    const std::vector<float> pcm = sf::clip(kSpf * 70);
    log_capture::LogCapture log;
    auralis_stream_progress progress{};
    // 70 frames go in one at a time, so feeds continue after frame 64. They must still return OK,
    // and the limit is logged once, not once per feed.
    feed(pcm, kSpf, &progress);
    EXPECT_EQ(log.count("moonshine_streaming stream: input reached the model's 64-frame limit"), 1u) << log.all();
    EXPECT_TRUE(state().full);
    EXPECT_TRUE(state().buffered.empty());
    EXPECT_EQ(state().committed_at_decode, 64);
    EXPECT_EQ(progress.lag_ms, 0);
    EXPECT_EQ(progress.audio_received_ms, progress.audio_decoded_ms);
    // The time spent decoding is the witness: if finish leaves it unchanged, no further decoder
    // pass was added to it.
    const int64_t decode_us = session().decode_us;
    progress = finish();
    EXPECT_EQ(session().decode_us, decode_us);
    EXPECT_TRUE(session().truncated);
    EXPECT_EQ(text(), sf::text_of({10, 11, 12}));
    EXPECT_EQ(log.count("the final transcript"), 0u);
}

TEST_F(MoonshineStreamingStream, FinishWithoutAudioResetAndAbort) {
    open(sf::forced({10}));
    auralis_stream_progress progress = finish();
    EXPECT_FALSE(progress.updated);
    // Finishing an empty stream still sets the revision to 1, although nothing was updated.
    EXPECT_EQ(progress.revision, 1);

    begin(16);
    const std::vector<float> pcm = sf::clip(kSpf * 20);
    feed(pcm, 100);
    EXPECT_EQ(state().committed, 18);
    // Reset empties the samples and each layer's keys but keeps the two layer slots and the
    // interval, so feeding can resume without another begin.
    auralis::moonshine_streaming_stream_reset(session_);
    EXPECT_EQ(state().committed, 0);
    EXPECT_TRUE(state().buffered.empty());
    EXPECT_EQ(state().cross_k.size(), 2u);
    EXPECT_TRUE(state().cross_k[0].empty());
    EXPECT_EQ(state().interval_frames, 8);
    feed(pcm, kSpf * 20);
    EXPECT_EQ(state().committed, 18);
    // 18 frames of 16 values each; leftovers from before the reset would make it longer.
    EXPECT_EQ(state().cross_k[0].size(), 18u * 16u);  // positions again from frame 0

    // An aborted feed must take nothing in: neither the received time nor the buffer may grow by
    // its 64 samples.
    const int64_t received = session().stream_counters.audio_received_us;
    const size_t buffered = state().buffered.size();
    session().abort_cb = [](void*) { return true; };
    EXPECT_EQ(auralis::stream_feed(session_, pcm.data(), 64, nullptr), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session().aborted);
    EXPECT_EQ(session().stream_counters.audio_received_us, received);
    EXPECT_EQ(state().buffered.size(), buffered);
}

}  // namespace
