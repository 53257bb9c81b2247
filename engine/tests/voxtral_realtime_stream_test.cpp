// Voxtral Realtime streams against the offline run on the CPU: the same
// audio embeddings, tokens and text however the audio is cut, at two delays,
// past an encoder-cache slide and past the whole-clip encoder; the forced
// transcripts; a ring decoder cache smaller than the stream; an abort in the
// middle; and audio after the end of the transcript.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocks/causal_lm/kv_cache.h"
#include "log_capture.h"
#include "voxtral_realtime_streamed.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

// Seconds of a seeded mixture of tones and noise: audio with some structure.
std::vector<float> signal(double seconds, uint32_t seed = 5) {
    // The seed makes two calls with the same arguments give the same samples, so separate runs can
    // be compared on one clip.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> samples(size_t(seconds * 16000.0));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        // A 220 Hz tone that swells and fades at 0.7 Hz, plus a 1250 Hz tone whose phase swings at
        // 2 Hz. Without the noise the sum stays within 0.5 of zero.
        samples[i] = float(0.3 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 0.7 * t) +
                           0.2 * std::sin(2 * M_PI * 1250 * t + 3 * std::sin(2 * M_PI * 2 * t))) +
                     noise(rng);
    }
    return samples;
}

// The largest absolute difference over the first n values. Both vectors must hold at least n
// values, as the loop indexes them unchecked; for n of 0 the result is 0.
float max_difference(const std::vector<float>& got, const std::vector<float>& want, size_t n) {
    float worst = 0.0f;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    return worst;
}

// The offline run's embeddings, raw text and text at `delay`.
struct Offline {
    // One row of 16 values for each audio token, row after row.
    std::vector<float> rows;
    // Compared with the stream's decoded output, which includes the control tokens.
    std::string raw;
    std::string text;
};

// Runs on a model of its own, so the session that streams later carries nothing over from the
// offline run. The run comes first because it fills the session fields copied after it. A failing
// run returns its status as text, which then fails the text comparison.
Offline offline(const fixture::ModelSpec& description, const std::vector<float>& samples, int32_t delay) {
    vf::Loaded loaded(description);
    Offline o;
    o.text = vf::offline_text(loaded, samples, delay);
    o.rows = loaded.session().audio_rows;
    o.raw = loaded.session().raw_text;
    return o;
}

// Compares a finished stream with the offline run. The stream may stop with fewer embeddings than
// the offline run has rows, so only the rows it produced are compared, while the texts must agree
// in full. The ASSERTs leave this helper only; the calling test goes on to its next statement.
void expect_stream_matches(vf::Loaded& loaded, const Offline& want, const std::string& what, float tolerance = 1e-4f) {
    const vr::StreamState& st = loaded.session().stream;
    const size_t values = size_t(st.embeddings_produced) * 16;
    ASSERT_GT(st.embeddings_produced, 0) << what;
    // Checked before the comparison, which would otherwise read past the end of the offline rows.
    ASSERT_LE(values, want.rows.size()) << what;
    // Holds only for a stream that keeps its embeddings, as stream_clip asks for; without that
    // flag they are dropped once used.
    ASSERT_EQ(st.embeddings.size(), values) << what;
    EXPECT_LT(max_difference(st.embeddings, want.rows, values), tolerance) << what;
    EXPECT_EQ(vf::stream_raw_text(loaded), want.raw) << what;
    EXPECT_EQ(loaded.text(), want.text) << what;
}

// How the feed cuts the audio does not depend on the delay: every cut at the
// short delay, and one cut inside the step interval beside the whole clip at
// the offline delay.
struct CutCase {
    int32_t delay;
    // Samples per feed call; 0 hands over the whole clip in one call.
    std::vector<size_t> pieces;
};

TEST(VoxtralRealtimeStream, HoweverTheAudioIsCutTheStreamGivesTheOfflineRun) {
    const fixture::ModelSpec description = vf::model_description();
    const std::vector<float> samples = signal(4.0);
    // The 4 s clip is 64000 samples, so pieces of 1 make 64000 feed calls, pieces of 8000 make
    // eight, and 0 makes one.
    const CutCase cases[] = {{15, {1, 160, 1000, 8000, 0}}, {30, {1000, 0}}};
    for (const CutCase& c : cases) {
        const int32_t delay = c.delay;
        const Offline want = offline(description, samples, delay);
        // Two empty transcripts would agree without showing anything.
        ASSERT_FALSE(want.raw.empty());
        vf::Loaded loaded(description);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        // One session takes all the cuts in turn, so each stream after the first also shows that
        // beginning a stream clears what the last one left.
        for (size_t piece : c.pieces) {
            const std::string what = "delay " + std::to_string(delay) + ", pieces of " + std::to_string(piece);
            ASSERT_EQ(vf::stream_clip(loaded, samples, piece, delay), AURALIS_STATUS_OK) << what;
            expect_stream_matches(loaded, want, what);
        }
    }
}

TEST(VoxtralRealtimeStream, ChunksOfFiveHundredTwelveAndASlideGiveTheOfflineEmbeddings) {
    const fixture::ModelSpec description = vf::model_description();
    const std::vector<float> samples = signal(30.0, 9);
    const Offline want = offline(description, samples, 30);
    vf::Loaded loaded(description);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // All 480000 samples arrive in one feed, so the encoder has a long backlog to work through in
    // a single call.
    ASSERT_EQ(vf::stream_clip(loaded, samples, 0, 30), AURALIS_STATUS_OK);
    const vr::StreamState& st = loaded.session().stream;
    // Keeps the test honest: if the clip were too short to fill the encoder cache, the comparison
    // below would pass without covering a slide.
    EXPECT_GT(st.encoder_evicted, 0) << "the encoder cache slid";
    EXPECT_LE(st.encoder_write_slot, vr::kEncoderCacheSlots);
    expect_stream_matches(loaded, want, "30 s at once", 1e-5f);
}

TEST(VoxtralRealtimeStream, AClipPastTheWholeClipEncoderRunsOfflineAsItStreams) {
    // Tokens of 32 encoder frames: 36 s and the padding (130 tokens, 4160
    // encoder frames) pass the plain path's whole-clip encoder.
    vf::Geometry wide = vf::quick_front_end();
    wide.downsample = 32;
    const std::vector<float> samples = signal(36.0, 13);
    // Set before the model loads, so the first offline run goes without fused attention; the
    // session's encoder flag is switched on by hand further down.
    const log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH", "1");
    vf::Loaded loaded(vf::model_description(wide));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // The results are copied out because the stream and the second offline run reuse this same
    // session.
    Offline chunked;
    chunked.text = vf::offline_text(loaded, samples, 30);
    chunked.rows = loaded.session().audio_rows;
    chunked.raw = loaded.session().raw_text;
    // Pins the clip at 130 tokens of 16 values, 2080 in all, which the frame count above rests on.
    // The text is printed because it carries the status if the run failed.
    ASSERT_EQ(chunked.rows.size(), size_t(130 * 16)) << chunked.text;
    ASSERT_EQ(vf::stream_clip(loaded, samples, 0, 30), AURALIS_STATUS_OK);
    expect_stream_matches(loaded, chunked, "the stream", 1e-5f);
    loaded.session().flash_enc = true;  // the fused whole-clip encoder takes 4160 frames
    const std::string whole_text = vf::offline_text(loaded, samples, 30);
    // The limit is ten times that of the stream above, since two different encoder paths are
    // compared here.
    EXPECT_LT(max_difference(loaded.session().audio_rows, chunked.rows, chunked.rows.size()), 1e-4f);
    EXPECT_EQ(loaded.session().raw_text, chunked.raw);
    EXPECT_EQ(whole_text, chunked.text);
}

TEST(VoxtralRealtimeStream, ForcedTranscriptsStreamAsTheyRunOffline) {
    struct Case {
        const char* what;
        // Maps a token to the one the model is forced to give after it.
        std::map<int32_t, int32_t> chain;
        const char* text;
    };
    // In the second case the first prediction after the padding token is already the end of the
    // stream, so the text is empty.
    const Case cases[] = {{"hi", vf::hi_chain(), "hi"}, {"end first", {{vf::pad_id(), vf::eos_id()}}, ""}};
    for (const Case& c : cases) {
        vf::Loaded loaded(vf::forced_description(c.chain));
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        for (size_t piece : {size_t{1000}, size_t{0}}) {
            ASSERT_EQ(vf::stream_clip(loaded, vf::clip(32000), piece, 6), AURALIS_STATUS_OK) << c.what;
            EXPECT_EQ(loaded.text(), c.text) << c.what;
            // An ASSERT, because the next line indexes the first segment.
            ASSERT_EQ(loaded.session().segments.size(), 1u);
            // The segment ends with the audio and not with the last token: 32000 samples at 16 per
            // millisecond are 2000 ms, in the empty case too.
            EXPECT_EQ(loaded.session().segments[0].end_ms, 2000);
        }
        if (std::string(c.what) == "end first") {
            // The position stays where the prefill left it, and the output holds just the one
            // token that the prefill predicted.
            EXPECT_EQ(loaded.session().stream.position, 39) << "no step after an end-of-stream prefill";
            EXPECT_EQ(loaded.session().stream.output.size(), 1u);
        }
    }
}

TEST(VoxtralRealtimeStream, ARingSmallerThanTheStreamGivesTheTokensOfALargeCache) {
    vf::Geometry narrow;
    // The attention window of 48 is smaller than the 64 slots given to the ring below, so a slot
    // is overwritten only after its position has left the window.
    narrow.dec_window = 48;
    const fixture::ModelSpec description = vf::model_description(narrow);
    const std::vector<float> samples = signal(7.5, 3);
    vf::Loaded large(description);
    ASSERT_EQ(large.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::stream_clip(large, samples, 4000, 6), AURALIS_STATUS_OK);
    vf::Loaded ring(description);
    ASSERT_EQ(ring.status, AURALIS_STATUS_OK);
    // The stream is begun, fed and finished by separate calls here, because the cache has to be
    // swapped after the begin and before the first feed writes to it.
    ASSERT_EQ(vf::begin_stream(ring, 6, -1), AURALIS_STATUS_OK);
    vr::Session& s = ring.session();
    const vr::DecoderHparams& d = ring.model().hparams.decoder;
    // The old cache is released before kv_init fills the same struct, or its buffer would be lost.
    auralis::kv_cache_free(s.kv);
    ASSERT_TRUE(auralis::kv_init(s.kv, ring.model().devices.primary, 64, d.n_kv_heads, d.head_dim, d.n_layers, 0));
    // A new backend buffer has no defined contents; zeros keep slots not yet written from bringing
    // stray values into the run.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    // The same pieces and delay as the large run, so the cache size is the only difference.
    ASSERT_EQ(vf::feed_in_pieces(ring, samples, 4000), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::stream_finish(&s, nullptr), AURALIS_STATUS_OK);
    // Past position 128 the 64 slots have been gone through twice, so entries have really been
    // overwritten.
    EXPECT_GT(s.stream.position, 2 * 64) << "the ring wrapped";
    // The stream must go on in the small cache it was given; had it been remade larger, the test
    // would not cover the ring.
    EXPECT_EQ(s.kv.n_ctx, 64);
    EXPECT_EQ(s.stream.output, large.session().stream.output);
    EXPECT_EQ(ring.text(), large.text());
}

// True once, at the third question: the feed's own, the conv front's, then
// the first encoder chunk's.
bool abort_at_third(void* user) { return ++*static_cast<int*>(user) == 3; }

TEST(VoxtralRealtimeStream, AnAbortAtTheFirstEncoderChunkLosesNoAudio) {
    const fixture::ModelSpec description = vf::model_description();
    const std::vector<float> samples = signal(4.0, 7);
    vf::Loaded whole(description);
    ASSERT_EQ(whole.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::stream_clip(whole, samples, 8000, 6), AURALIS_STATUS_OK);
    vf::Loaded loaded(description);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
    int asked = 0;
    // Installed after the begin, so the count starts with the feed.
    loaded.session().abort_cb = abort_at_third;
    loaded.session().abort_user_data = &asked;
    const std::vector<float> first(samples.begin(), samples.begin() + 16000);
    // One second in a single piece, so the feed asks its questions once in the order given above.
    EXPECT_EQ(vf::feed_in_pieces(loaded, first, 0), AURALIS_STATUS_ABORTED);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(loaded.session().stream.conv_rows.empty()) << "the conv front's rows wait for the encoder";
    // Starts at sample 16000: the second passed to the aborted feed is not sent again and must
    // already be held by the stream.
    const std::vector<float> rest(samples.begin() + 16000, samples.end());
    // The callback is still installed, but its count is past 3, so it no longer answers true.
    ASSERT_EQ(vf::feed_in_pieces(loaded, rest, 8000), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::stream_finish(&loaded.session(), nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().stream.output, whole.session().stream.output);
    EXPECT_EQ(loaded.text(), whole.text());
}

TEST(VoxtralRealtimeStream, AudioAfterTheEndOfTheTranscriptIsDropped) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
    ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(32000), 16000), AURALIS_STATUS_OK);
    // A reference and not a copy, so the checks in the loop see the state after each feed.
    const vr::StreamState& st = loaded.session().stream;
    ASSERT_TRUE(st.eos_seen);
    const int32_t produced = st.embeddings_produced;
    for (int second = 0; second < 60; ++second) {
        ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(16000), 0), AURALIS_STATUS_OK);
        EXPECT_TRUE(st.embeddings.empty());
        // The held audio stays within one second, where keeping it all would reach 960000 samples
        // by the end of the loop.
        EXPECT_LE(st.pcm.size(), size_t(16000));
    }
    EXPECT_EQ(st.embeddings_produced, produced) << "nothing more was encoded";
    ASSERT_EQ(auralis::stream_finish(&loaded.session(), nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "hi");
    // The dropped audio still counts towards the length of the clip: 2 s before the loop and 60 s
    // in it.
    EXPECT_EQ(loaded.session().segments[0].end_ms, 62000);
}

TEST(VoxtralRealtimeStream, ThePositionCapEndsTheTranscriptOnceWithAWarning) {
    vf::Geometry capped;
    // A cap of 100 positions is reached well within the 12 s fed below.
    capped.positions = 100;
    vf::Loaded loaded(vf::forced_description(vf::pad_chain(), capped));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(16000 * 12), 16000), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::stream_finish(&loaded.session(), nullptr), AURALIS_STATUS_OK);
    const vr::Session& s = loaded.session();
    EXPECT_EQ(s.stream.position, 100);
    EXPECT_TRUE(s.truncated);
    // Further feeds and the finish come after the cap is reached, and none of them may repeat the
    // warning.
    EXPECT_EQ(log.count("output truncated at the 100-token context cap"), 1u) << log.all();
    EXPECT_LT(s.stream.embeddings_produced, 100 + 16) << "audio after the cap is not encoded";
    EXPECT_TRUE(s.stream.embeddings.empty());
}

}  // namespace
