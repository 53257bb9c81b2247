// The Voxtral Realtime stream hooks on the CPU: the VRST records, the step
// interval, the refusals of a stream not begun and of models that cannot
// stream, aborts, a second begin, a finish with no audio, progress, and the
// conv-front builder's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_stream_graphs.h"
#include "log_capture.h"
#include "voxtral_realtime_streamed.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

// One stream extension record and the status it should get. size and tag overwrite what stream_ext
// filled in, so a case can spoil the header while the rest stays valid.
struct ExtCase {
    const char* what;
    uint64_t size;
    uint32_t tag;
    int32_t delay;
    int32_t interval;
    auralis_status want;
};

// Validate and begin must agree on each record, so a caller who validates first gets no surprise
// at begin. A delay may be 1 to 15 or 30, with -1 for the model's default; an interval may be 0 or
// more, with -1 for the default. Zero is a real interval but not a real delay.
TEST(VoxtralRealtimeStreamHooks, ExtensionRecordsAreCheckedByValidateAndBegin) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const ExtCase cases[] = {
        {"defaults", 24, AURALIS_TAG_VRST, -1, -1, AURALIS_STATUS_OK},
        {"delay 30", 24, AURALIS_TAG_VRST, 30, -1, AURALIS_STATUS_OK},
        {"delay 15, interval 0", 24, AURALIS_TAG_VRST, 15, 0, AURALIS_STATUS_OK},
        {"delay 1", 24, AURALIS_TAG_VRST, 1, 250, AURALIS_STATUS_OK},
        {"delay 0", 24, AURALIS_TAG_VRST, 0, -1, AURALIS_STATUS_INVALID_ARGUMENT},
        {"delay 16", 24, AURALIS_TAG_VRST, 16, -1, AURALIS_STATUS_INVALID_ARGUMENT},
        {"delay 29", 24, AURALIS_TAG_VRST, 29, -1, AURALIS_STATUS_INVALID_ARGUMENT},
        {"interval -2", 24, AURALIS_TAG_VRST, 6, -2, AURALIS_STATUS_INVALID_ARGUMENT},
        {"20 bytes", 20, AURALIS_TAG_VRST, 6, -1, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {"8 bytes", 8, AURALIS_TAG_VRST, 6, -1, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {"another tag", 24, AURALIS_TAG_MSST, 6, -1, AURALIS_STATUS_INVALID_ARGUMENT},
    };
    const auralis::arch_ops& ops = *loaded.model().ops;
    for (const ExtCase& c : cases) {
        auralis_voxtral_realtime_stream_ext ext = vf::stream_ext(c.delay, c.interval);
        ext.struct_size = c.size;
        ext.tag = c.tag;
        const auralis_stream_params stream{sizeof(auralis_stream_params), &ext};
        EXPECT_EQ(ops.stream_validate(&loaded.session(), nullptr, &stream), c.want) << c.what;
        EXPECT_EQ(ops.stream_begin(&loaded.session(), nullptr, &stream), c.want) << c.what;
    }
    // No parameters at all give the same defaults as -1: this model's delay of 6 and an interval
    // of 1000 ms. The explicit begin after it must replace both values, although the stream before
    // it was never finished.
    ASSERT_EQ(ops.stream_begin(&loaded.session(), nullptr, nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().stream.delay, 6);
    EXPECT_EQ(loaded.session().stream.interval_ms, 1000);
    ASSERT_EQ(vf::begin_stream(loaded, 15, 0), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().stream.delay, 15);
    EXPECT_EQ(loaded.session().stream.interval_ms, 0);
}

// The tag alone is not enough: the same tag is accepted with 1 as the second argument and refused
// with 0 or 2.
TEST(VoxtralRealtimeStreamHooks, OnlyTheStreamExtensionIsAccepted) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const auralis::arch_ops& ops = *loaded.model().ops;
    EXPECT_TRUE(ops.accepts_extension(&loaded.model(), 1, AURALIS_TAG_VRST));
    EXPECT_FALSE(ops.accepts_extension(&loaded.model(), 0, AURALIS_TAG_VRST));
    EXPECT_FALSE(ops.accepts_extension(&loaded.model(), 2, AURALIS_TAG_VRST));
    EXPECT_FALSE(ops.accepts_extension(&loaded.model(), 1, AURALIS_TAG_MSST));
}

TEST(VoxtralRealtimeStreamHooks, AStepRunsOnceAnIntervalOfNewAudioIsBuffered) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::begin_stream(loaded, 6, 250), AURALIS_STATUS_OK);
    // A reference to the live state, so each check below sees the effect of the latest feed.
    const vr::StreamState& st = loaded.session().stream;
    // 250 ms are 4000 samples, so this feed stops one short and the next one completes the
    // interval.
    ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(3999), 0), AURALIS_STATUS_OK);
    EXPECT_EQ(st.mel_consumed, 0) << "3999 samples are less than 250 ms";
    ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(1), 0), AURALIS_STATUS_OK);
    EXPECT_GT(st.mel_consumed, 0);
    // The next interval is counted from this mark, which has to equal what is still buffered once
    // the step is done. A stale mark would make the following step come early or late.
    EXPECT_EQ(st.buffered_after_step, int64_t(st.pcm.size()));
    // Copied out, because the field itself moves with the next step.
    const int32_t consumed = st.mel_consumed;
    ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(3000), 0), AURALIS_STATUS_OK);
    EXPECT_EQ(st.mel_consumed, consumed);
    // With the 3000 samples already waiting this makes 13000 new ones, well past the 4000 needed.
    ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(10000), 0), AURALIS_STATUS_OK);
    EXPECT_GT(st.mel_consumed, consumed);
    EXPECT_EQ(st.buffered_after_step, int64_t(st.pcm.size()));
}

TEST(VoxtralRealtimeStreamHooks, FeedsAndFinishesOutsideABegunStreamAreRefused) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const auralis::arch_ops& ops = *loaded.model().ops;
    auralis_session* s = &loaded.session();
    const std::vector<float> samples = vf::clip(100);
    EXPECT_EQ(ops.stream_feed(s, samples.data(), 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT) << "never begun";
    EXPECT_EQ(ops.stream_finish(s, nullptr), AURALIS_STATUS_INVALID_ARGUMENT) << "never begun";
    ASSERT_EQ(ops.stream_begin(s, nullptr, nullptr), AURALIS_STATUS_OK);
    // A refused argument does not end the stream: the empty feed two lines on still succeeds. A
    // null pointer is accepted only together with a count of 0.
    EXPECT_EQ(ops.stream_feed(s, samples.data(), -1, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.stream_feed(s, nullptr, 10, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.stream_feed(s, nullptr, 0, nullptr), AURALIS_STATUS_OK);
    // Reset returns the session to the state before begin, so the same feed and finish are refused
    // as at the start.
    ops.stream_reset(s);
    EXPECT_EQ(loaded.session().stream.encoder_kv.k, nullptr);
    EXPECT_EQ(ops.stream_feed(s, samples.data(), 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT) << "after reset";
    EXPECT_EQ(ops.stream_finish(s, nullptr), AURALIS_STATUS_INVALID_ARGUMENT) << "after reset";
}

// Such models still load; the refusal comes from validate and begin, each with a logged reason.
// 1100 + 512 = 1612 slots exceed 1536, 512 / 3 leaves a remainder of 2, and 20 lies between the
// permitted 15 and 30.
TEST(VoxtralRealtimeStreamHooks, ModelsThatCannotStreamAreRefusedAtBegin) {
    struct Case {
        const char* what;
        vf::Geometry geometry;
        const char* line;
    };
    vf::Geometry wide_window, odd_factor, default_delay;
    wide_window.enc_window = 1100;
    odd_factor.downsample = 3;
    default_delay.default_delay = 20;
    const Case cases[] = {
        {"window + chunk over the cache", wide_window, "encoder sliding window 1100 + chunk 512 exceeds the 1536-slot"},
        {"factor not dividing 512", odd_factor, "downsample factor 3 does not divide the 512-position"},
        {"default delay off the menu", default_delay, "default delay 20 is not 1 to 15 or 30"},
    };
    for (const Case& c : cases) {
        vf::Loaded loaded(vf::model_description(c.geometry));
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK) << c.what;
        const auralis::arch_ops& ops = *loaded.model().ops;
        log_capture::LogCapture log;
        // Null parameters make the stream fall back on the model's own delay, which is what
        // exposes the third case.
        EXPECT_EQ(ops.stream_validate(&loaded.session(), nullptr, nullptr), AURALIS_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(ops.stream_begin(&loaded.session(), nullptr, nullptr), AURALIS_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_TRUE(log.has(c.line)) << c.what << ": " << log.all();
    }
    vf::Loaded loaded(vf::model_description(default_delay));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    EXPECT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK) << "a delay asked for replaces the default";
}

// Answers yes to every abort question, so the next call that asks stops there.
bool always(void*) { return true; }

TEST(VoxtralRealtimeStreamHooks, AnAbortedFeedAppendsNothing) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
    ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(500), 0), AURALIS_STATUS_OK);
    loaded.session().abort_cb = always;
    // 500 + 700 samples are far below the 16000 of the default interval, so no step is due and the
    // abort has to come from the feed itself. The 700 samples must not be kept, or the buffer
    // would hold audio whose feed was reported as aborted.
    EXPECT_EQ(vf::feed_in_pieces(loaded, vf::clip(700), 0), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(loaded.session().aborted);
    EXPECT_EQ(loaded.session().stream.pcm.size(), 500u);
    // The callback is still installed, so finishing is stopped as well.
    EXPECT_EQ(loaded.model().ops->stream_finish(&loaded.session(), nullptr), AURALIS_STATUS_ABORTED);
}

TEST(VoxtralRealtimeStreamHooks, ASecondBeginKeepsTheDecoderCache) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
    // Comparing pointers shows that the second begin reuses the tensor instead of allocating a new
    // one of equal size.
    const ggml_tensor* first = loaded.session().kv.k;
    EXPECT_EQ(loaded.session().kv.n_ctx, vr::kInitialKvPositions);
    ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().kv.k, first);
}

TEST(VoxtralRealtimeStreamHooks, AFinishRightAfterBeginDecodesTheSilenceToTheCap) {
    // A chain of pads never reaches the end of stream, so only the cap can stop the decoding.
    vf::Loaded loaded(vf::forced_description({{vf::pad_id(), vf::pad_id()}}));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
    auralis_stream_progress progress{};
    progress.struct_size = sizeof progress;
    ASSERT_EQ(auralis::stream_finish(&loaded.session(), &progress), AURALIS_STATUS_OK);
    const vr::StreamState& st = loaded.session().stream;
    // (32 + 6 + 11) tokens of silence: 392 frames, 196 encoder positions, 49 tokens.
    EXPECT_EQ(st.final_cap, 49);
    EXPECT_EQ(st.position, 49);
    // The prompt takes 1 + 32 + 6 = 39 positions. Its prefill yields the first token and each of
    // the 10 positions up to 49 yields one more, 11 in all.
    EXPECT_EQ(st.output.size(), size_t(49 - 39 + 1));
    // Finishing counts as an update even though the text stayed empty, and the silence added
    // around the audio is not counted as received.
    EXPECT_TRUE(progress.updated);
    EXPECT_EQ(progress.audio_received_ms, 0);
    EXPECT_EQ(loaded.text(), "");
}

TEST(VoxtralRealtimeStreamHooks, TheTimingSwitchLogsTheFinalStepsTotals) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // The value matters, not just the presence of the variable: "0" has to keep the log quiet. It
    // is set before begin and held through the finish, while the capture starts after the feed, so
    // only lines logged by the finish are examined.
    for (const char* value : {"1", "0"}) {
        log_capture::ScopedEnv timing("AURALIS_VOXTRAL_REALTIME_STREAM_TIMING", std::string(value));
        ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
        ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(20000), 0), AURALIS_STATUS_OK);
        log_capture::LogCapture log;
        ASSERT_EQ(auralis::stream_finish(&loaded.session(), nullptr), AURALIS_STATUS_OK);
        const bool on = value[0] == '1';
        EXPECT_EQ(log.has("[stream-timing] mel="), on) << log.all();
        EXPECT_EQ(log.has("[stream-mem] retained PCM="), on) << log.all();
    }
}

TEST(VoxtralRealtimeStreamHooks, ProgressCountsTextChangesAndAudio) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // 500 ms are 8000 samples, so each of the six feeds below completes one interval.
    ASSERT_EQ(vf::begin_stream(loaded, 6, 500), AURALIS_STATUS_OK);
    auralis_stream_progress progress{};
    progress.struct_size = sizeof progress;
    int32_t changes = 0;
    for (int piece = 1; piece <= 6; ++piece) {
        ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(8000), 0, &progress), AURALIS_STATUS_OK);
        // Steps that decode only pads leave the text alone and must not report an update, or the
        // count below would exceed 1.
        changes += progress.updated ? 1 : 0;
        EXPECT_EQ(progress.audio_received_ms, 500 * piece);
        EXPECT_LE(progress.audio_decoded_ms, progress.audio_received_ms);
        EXPECT_EQ(progress.lag_ms, progress.audio_received_ms - progress.audio_decoded_ms);
    }
    EXPECT_EQ(changes, 1) << "the text changes once, to \"hi\"";
    EXPECT_EQ(progress.revision, 1);
    EXPECT_GT(progress.audio_decoded_ms, 0);
    EXPECT_EQ(loaded.text(), "hi");
    // A record shorter than the counters gets only what it holds.
    auralis_stream_progress short_record{};
    // The filler marks bytes the library leaves untouched. struct_size has to be set after it, as
    // the fill overwrites that field too.
    std::memset(&short_record, 0x7f, sizeof short_record);
    short_record.struct_size = 16;
    ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(10), 0, &short_record), AURALIS_STATUS_OK);
    // 16 bytes reach as far as revision, which is written; audio_received_ms lies beyond them and
    // keeps the filler.
    EXPECT_EQ(short_record.revision, 1);
    EXPECT_EQ(short_record.audio_received_ms, 0x7f7f7f7f7f7f7f7f);
}

TEST(VoxtralRealtimeStreamHooks, TheChunkBuildersRefuseWhatTheyCannotBuild) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // no_alloc is true, so the 16 MiB hold only tensor and graph records: the graphs are built
    // here but not computed.
    ggml_init_params params{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const vr::Model& m = loaded.model();
    for (int32_t frames : {7, 0}) {
        log_capture::LogCapture log;
        EXPECT_EQ(vr::embedder_chunk_graph(ctx, m.weights, m.hparams, frames).graph, nullptr) << frames;
        EXPECT_TRUE(log.has("invalid n_new_mel=" + std::to_string(frames))) << log.all();
    }
    // The front end halves the frame count, so 8 frames give 4 positions, while an odd count or
    // zero is refused.
    EXPECT_EQ(vr::embedder_chunk_graph(ctx, m.weights, m.hparams, 8).n_out, 4);
    // The encoder builder needs the stream's cache of 1536 slots, so a stream is begun first.
    ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
    // 6 new positions are not a multiple of the 4 that make a token, 8 written from slot 1530
    // would end at 1538, past the cache, and the last window brings nothing new.
    const vr::EncoderChunkWindow bad[] = {{6, 0, 0, 6}, {8, 1530, 1523, 15}, {0, 0, 0, 1}};
    for (const vr::EncoderChunkWindow& w : bad) {
        log_capture::LogCapture log;
        EXPECT_EQ(vr::encoder_chunk_graph(ctx, m.weights, m.hparams, loaded.session().stream.encoder_kv, w, true).graph,
                  nullptr);
        EXPECT_TRUE(log.has("n_new=" + std::to_string(w.n_new) + " write_slot=" + std::to_string(w.write_slot) +
                            " read_start=" + std::to_string(w.read_start) + " read_len=" + std::to_string(w.read_len) +
                            " n_ctx=1536"))
            << log.all();
    }
    // The graphs live in this context, so it is freed only after the last builder call.
    ggml_free(ctx);
}

}  // namespace
