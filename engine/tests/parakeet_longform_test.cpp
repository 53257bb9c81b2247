// Long-form transcription: the segmenter's cuts on scripted speech regions,
// the VAD head against a plain reference, and whole runs whose words are
// known in advance, where no word may be lost or repeated at a cut.
#include "arch/parakeet/parakeet_longform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "arch/parakeet/long_form_segmenter.h"
#include "arch/parakeet/vad_head.h"
#include "parakeet_longform_support.h"
#include "parakeet_stream_support.h"
#include "runtime/tensor_binding.h"

namespace {

using auralis::SegmentSpan;
using auralis::SpeechRegion;
using parakeet_stream_support::Loaded;

// Sample counts below follow from this rate: 480000 samples are 30 s, 1920000 are 120 s and 8000
// are 0.5 s.
constexpr int64_t kRate = 16000;

// The expected cuts in the segmenter tests rest on these default settings, so changing a default
// changes the numbers there.
auralis::SegmenterConfig config() { return auralis::SegmenterConfig{}; }

// Speech everywhere except the given pauses (seconds from the clip start).
auralis::RegionCallback speech_except(std::vector<SpeechRegion> pauses, int* calls = nullptr) {
    // The pauses are captured by value because the callback outlives the argument. Regions are
    // appended to `out` in seconds from the start of the scanned span, not of the clip, hence the
    // `- b` on both ends.
    return [pauses, calls](int64_t start, int64_t length, std::vector<SpeechRegion>& out) {
        if (calls != nullptr) ++*calls;
        const double b = double(start) / kRate, e = double(start + length) / kRate;
        // End of the part already handled. Pauses must be listed in ascending order, since this
        // only moves forward. For 40 s with pauses 10 to 10.5 and 28 to 29, the regions are 0 to
        // 10, 10.5 to 28 and 29 to 40.
        double at = b;
        for (const SpeechRegion& p : pauses) {
            if (p.end <= b || p.start >= e) continue;
            // A pause that begins at or before `at` has no speech in front of it, so no empty
            // region is written.
            if (p.start > at) out.push_back({at - b, p.start - b});
            at = std::max(at, p.end);
        }
        // Skipped when the last pause reaches the end of the span; a pause over the whole span
        // therefore yields no region at all.
        if (at < e) out.push_back({at - b, e - b});
        return AURALIS_STATUS_OK;
    };
}

std::vector<SegmentSpan> segments_of(int64_t n, const auralis::RegionCallback& callback,
                                     const auralis::SegmenterConfig& c = config()) {
    std::vector<SegmentSpan> out;
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void.
    EXPECT_EQ(auralis::parakeet_segmenter(n, c, callback, out), AURALIS_STATUS_OK);
    return out;
}

TEST(ParakeetSegmenter, CutsAtPausesWithinTheLongestSegment) {
    int calls = 0;
    // Exactly 30 s is still one segment and must not cost a VAD scan; one sample more must trigger
    // exactly one.
    EXPECT_EQ(segments_of(480000, speech_except({}, &calls)).size(), 1u);
    EXPECT_EQ(calls, 0);
    segments_of(480001, speech_except({}, &calls));
    EXPECT_EQ(calls, 1);

    struct Case {
        double seconds;
        std::vector<SpeechRegion> pauses;
        // Only the first cut is compared, since the cuts after it depend on where it fell.
        double first_cut;  // seconds; < 0: no segment at all
    };
    const Case cases[] = {
        {75.0, {}, 30.0},                            // speech everywhere
        {40.0, {{10.0, 10.5}, {28.0, 29.0}}, 28.5},  // the last pause inside [1 s, 30 s]
        {40.0, {{29.8, 31.0}}, 30.0},                // pause and middle both past 30 s
        {40.0, {{29.0, 30.6}}, 29.8},                // the middle of a pause that ends past 30 s
        {30.5, {{0.0, 30.5}}, -1.0},                 // no speech: the span is dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto n = int64_t(c.seconds * kRate);
        const std::vector<SegmentSpan> s = segments_of(n, speech_except(c.pauses));
        if (c.first_cut < 0) {
            EXPECT_TRUE(s.empty());
            continue;
        }
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s[0].start, 0);
        // Rounded rather than truncated, so that a product such as 29.8 * 16000 landing just below
        // a whole number does not come out one sample short.
        EXPECT_EQ(s[0].count, int64_t(std::llround(c.first_cut * kRate)));
    }
    // With no pause to cut at, each cut falls at the full 30 s: 480000 + 480000 + 240000 samples
    // make up the 75 s.
    const std::vector<SegmentSpan> everywhere = segments_of(75 * kRate, speech_except({}));
    ASSERT_EQ(everywhere.size(), 3u);
    EXPECT_EQ(everywhere[1].start, 480000);
    EXPECT_EQ(everywhere[1].count, 480000);
    EXPECT_EQ(everywhere[2].count, 240000);
    // A tail of 300 samples after the last cut is not worth a segment.
    EXPECT_EQ(segments_of(480300, speech_except({})).size(), 1u);
}

TEST(ParakeetSegmenter, ScanBlocksAndRegions) {
    EXPECT_EQ(auralis::split_scan_blocks(1920000, config()), std::vector<int64_t>{1920000});
    // The remainder past 1920000 would be 5000 samples. The last block is filled up to 8000 by
    // taking 3000 from the one before, which leaves 1917000, and the sum is unchanged.
    EXPECT_EQ(auralis::split_scan_blocks(1925000, config()), (std::vector<int64_t>{1917000, 8000}));
    struct Case {
        std::vector<float> probs;
        std::vector<SpeechRegion> regions;
    };
    // Each probability covers 0.08 s, and a region runs from the start of its first frame to the
    // end of its last: frames 1 and 2 give 0.08 to 0.24.
    const Case cases[] = {
        {{0.4f, 0.5f, 0.6f}, {{0.08, 0.24}}},               // 0.5 counts as speech
        {{1, 1, 0, 1, 1}, {{0.0, 0.4}}},                    // a one-frame gap is merged
        {{1, 1, 0, 0, 1, 1}, {{0.0, 0.16}, {0.32, 0.48}}},  // a two-frame gap is not
        {{0, 1, 0, 0, 1, 1}, {{0.32, 0.48}}},               // a one-frame run is dropped
    };
    for (const Case& c : cases) {
        const std::vector<SpeechRegion> r = auralis::probs_to_regions(c.probs.data(), c.probs.size(), config());
        // Fatal, because the loop below indexes the expected regions by the size of the result.
        ASSERT_EQ(r.size(), c.regions.size());
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_NEAR(r[i].start, c.regions[i].start, 1e-9);
            EXPECT_NEAR(r[i].end, c.regions[i].end, 1e-9);
        }
    }
    // The regions are passed out of order on purpose. The pauses of a 10 s span are 0 to 1, 2 to 5
    // and 6 to 10, so the ends of the span count as pause borders too.
    const std::vector<SpeechRegion> pauses = auralis::collect_pauses({{5.0, 6.0}, {1.0, 2.0}}, 10.0, config());
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_DOUBLE_EQ(pauses[1].start, 2.0);
    EXPECT_DOUBLE_EQ(pauses[1].end, 5.0);
    EXPECT_DOUBLE_EQ(pauses[2].end, 10.0);
    // 2.5 is the telling case: rounding halves away from zero would give 3, while 3.5 gives 4
    // either way.
    EXPECT_EQ(auralis::round_half_even(2.5), 2);
    EXPECT_EQ(auralis::round_half_even(3.5), 4);
}

TEST(ParakeetSegmenter, DegenerateSettingsStillEnd) {
    // No shortest segment and no shortest pause: the zero-length pause at
    // the start would be a cut of no samples.
    auralis::SegmenterConfig c = config();
    c.min_segment_seconds = 0.0;
    c.min_pause_seconds = 0.0;
    const std::vector<SegmentSpan> s = segments_of(70 * kRate, speech_except({}), c);
    ASSERT_FALSE(s.empty());
    // A segment of no samples would leave the remaining clip as long as before, so the cutting
    // would make no progress.
    for (const SegmentSpan& span : s) EXPECT_GT(span.count, 0);
    // Scan blocks shorter than the tail.
    c = config();
    // 0.25 s is 4000 samples, less than the 8000 that a short last block is otherwise filled up
    // to. 10001 samples leave a remainder of 2001, and filling it must not break the upper limit
    // or empty a block.
    c.scan_block_seconds = 0.25;
    const std::vector<int64_t> blocks = auralis::split_scan_blocks(10001, c);
    int64_t sum = 0;
    for (int64_t b : blocks) {
        EXPECT_GE(b, 1);
        EXPECT_LE(b, 4000);
        sum += b;
    }
    // The blocks must cover the clip exactly, with no sample skipped or scanned twice.
    EXPECT_EQ(sum, 10001);
}

class ParakeetLongform : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("parakeet_longform"); }
    // Runs after the test body has returned, so the models loaded there as locals are already
    // released when their files are deleted.
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string write(const parakeet_fixture::ParakeetFile& f) {
        // The counter keeps names distinct within a test, so a second model never overwrites the
        // file of one that is still loaded.
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        f.write(path);
        return path;
    }
    std::string folder_;
    int count_ = 0;
};

// Copies a tensor as 32-bit floats and widens it to double, so that the reference starts from the
// model's own weights and only the arithmetic differs.
ref::Values host(const ggml_tensor* t) {
    std::vector<float> f;
    EXPECT_TRUE(auralis::tensor_to_f32(t, f, "test"));
    return ref::Values(f.begin(), f.end());
}

// The VAD head in double precision: subsampling, projection, context
// convolution and output, for `valid` of the mel frames.
std::vector<double> reference_vad(const auralis::ParakeetModel& m, const std::vector<float>& mel, int64_t frames,
                                  int64_t valid) {
    const auralis::ParakeetHparams& hp = m.hparams;
    const auralis::PreEncodeWeights& p = m.weights.pre_encode;
    // Initialised by position: each weight is followed by its bias, then come the channel count
    // and the width. The order must match the members of PreEncodeValues.
    const ref::PreEncodeValues pv{host(p.conv0_weight),    host(p.conv0_bias), host(p.conv2_weight), host(p.conv2_bias),
                                  host(p.conv3_weight),    host(p.conv3_bias), host(p.conv5_weight), host(p.conv5_bias),
                                  host(p.conv6_weight),    host(p.conv6_bias), host(p.out_weight),   host(p.out_bias),
                                  hp.subsampling_channels, hp.d_model};
    const ref::Values x = ref::pre_encode(pv, ref::Values(mel.begin(), mel.end()), frames, hp.num_mels, false, valid);
    // The subsampled output is one row of `d` values per frame, so its size gives the frame count
    // `t`.
    const int64_t d = hp.d_model, h = hp.vad_hidden, k = hp.vad_context_kernel, t = int64_t(x.size()) / d;
    const ref::Values pw = host(m.weights.vad_proj_w), pb = host(m.weights.vad_proj_b);
    const ref::Values cw = host(m.weights.vad_ctx_w), cb = host(m.weights.vad_ctx_b);
    const ref::Values ow = host(m.weights.vad_out_w), ob = host(m.weights.vad_out_b);
    ref::Values proj = ref::linear(pw, &pb, x, d, h);
    for (double& v : proj) v = ref::silu(v);
    std::vector<double> probs(static_cast<size_t>(t));
    for (int64_t f = 0; f < t; ++f) {
        double out = ob[0];
        for (int64_t o = 0; o < h; ++o) {
            double sum = cb[size_t(o)];
            for (int64_t c = 0; c < h; ++c) {
                for (int64_t j = 0; j < k; ++j) {
                    // The window is centred on frame `f`, and frames outside the clip count as
                    // zero. With a kernel of 3 and `f` = 0, tap 0 would read frame -1 and is
                    // skipped, while taps 1 and 2 read frames 0 and 1.
                    const int64_t src = f + j - k / 2;
                    // Context weights are laid out by output, then input, then tap; the projection
                    // is laid out by frame, then hidden unit.
                    if (src >= 0 && src < t) sum += cw[size_t((o * h + c) * k + j)] * proj[size_t(src * h + c)];
                }
            }
            out += ow[size_t(o)] * ref::silu(sum);
        }
        probs[size_t(f)] = ref::sigmoid(out);
    }
    return probs;
}

TEST_F(ParakeetLongform, VadHeadMatchesThePlainReference) {
    for (const char* masking : {"none", "kestrel"}) {
        SCOPED_TRACE(masking);
        parakeet_fixture::Options o;
        auto f = parakeet_fixture::with_vad_head(parakeet_fixture::make_parakeet_file(o), o.d_model, 30.0f);
        f.keys["stt.parakeet.encoder.length_masking"] = std::string(masking);
        Loaded l;
        parakeet_stream_support::load(l, write(f));
        const std::vector<float> pcm = parakeet_stream_support::clip(1.3);
        std::vector<float> probs, mel;
        ASSERT_EQ(
            auralis::parakeet_vad_head(l.parakeet(), l.parakeet_model(), pcm.data(), int64_t(pcm.size()), 0, probs),
            AURALIS_STATUS_OK);
        int32_t mels = 0, frames = 0;
        // The same front end feeds the reference, so a mismatch below points to the subsampling or
        // the head and not to the mel features.
        ASSERT_EQ(l.parakeet_model().frontend->compute(pcm.data(), pcm.size(), mel, mels, frames, 1, 0), 0);
        const bool masked = std::string(masking) != "none";
        // With masking, only frames backed by a full 160-sample hop count: 20800 samples, or 1.3
        // s, give 130. Without it, every frame the front end returns is valid.
        const int64_t valid = masked ? int64_t(pcm.size()) / 160 : frames;
        const std::vector<double> want = reference_vad(l.parakeet_model(), mel, frames, valid);
        // Three stride-2 stages each turn n frames into (n - 1) / 2 + 1. 130 valid frames become
        // 65, 33 and then 17, and the head must drop whatever lies beyond.
        const int64_t kept = masked ? ((((valid - 1) / 2) / 2) / 2) + 1 : int64_t(want.size());
        ASSERT_EQ(int64_t(probs.size()), std::min<int64_t>(kept, int64_t(want.size())));
        for (size_t i = 0; i < probs.size(); ++i) EXPECT_NEAR(probs[i], want[i], 1e-5) << i;
    }
}

// Runs a clip through auralis_run with the given granularity.
struct Transcript {
    auralis_status status = AURALIS_STATUS_OK;
    std::string text;
    std::vector<auralis_token> tokens;
    std::vector<auralis_word> words;
    std::vector<auralis_segment> segments;
    int32_t timestamps = 0;
    bool valid = false;
};

// Copies the results out of the session, so a transcript stays intact when the same session runs
// again. The fields are copied even if the run fails, so callers check `status` first. A null `rp`
// runs with the defaults.
Transcript transcribe(const Loaded& l, const std::vector<float>& pcm, const auralis_run_params* rp) {
    Transcript r;
    r.status = auralis_run(l.session, pcm.data(), int32_t(pcm.size()), rp);
    const auralis::ParakeetSession& s = l.parakeet();
    r.text = s.text;
    r.tokens = s.tokens;
    r.words = s.words;
    r.segments = s.segments;
    r.timestamps = s.timestamps;
    r.valid = s.valid;
    return r;
}

TEST_F(ParakeetLongform, NoWordIsLostOrRepeatedAtTheCuts) {
    // The tone's level through the averaging subsampling sets the threshold.
    Loaded probe;
    // The threshold of 1.0 does not matter here: only the front end of this model is used, to get
    // the mel features of a steady tone.
    parakeet_stream_support::load(probe, write(parakeet_longform_support::energy_model(1.0, 30.0f)));
    const std::vector<float> steady = parakeet_longform_support::tone(1.0);
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(probe.parakeet_model().frontend->compute(steady.data(), steady.size(), mel, mels, frames, 1, 0), 0);
    // Half the tone's level puts the threshold midway: after subtraction a tone is near +theta and
    // silence is -theta, so the sign alone tells them apart.
    const double theta = parakeet_longform_support::tone_level(mel, frames) / 2.0;
    ASSERT_GT(theta, 0.0);

    Loaded l;
    parakeet_stream_support::load(l, write(parakeet_longform_support::energy_model(theta, 30.0f)));
    // 15 bursts of 0.6 s every 5 s in 75 s of digital silence.
    std::vector<float> pcm(size_t(75 * kRate), 0.0f);
    const std::vector<float> burst = parakeet_longform_support::tone(0.6);
    // Bursts start at 2 s, 7 s and so on up to 72 s, with 4.4 s of silence between them, so there
    // is always a pause to cut in.
    for (int k = 0; k < 15; ++k) std::copy(burst.begin(), burst.end(), pcm.begin() + (5 * k + 2) * kRate);
    const Transcript r = transcribe(l, pcm, nullptr);
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    // One token per burst: a burst cut in two would add a token, and one dropped at a cut would be
    // missing.
    ASSERT_EQ(r.tokens.size(), 15u) << r.text;
    std::string expected;
    for (int k = 0; k < 15; ++k) expected += k == 0 ? "hello" : " hello";
    EXPECT_EQ(r.text, expected);
    for (int k = 0; k < 15; ++k) {
        const auralis_token& t = r.tokens[size_t(k)];
        // One 80 ms encoder frame of slack on either side. The last burst, from 72000 to 72600 ms,
        // may be reported between 71920 and 72680.
        EXPECT_GE(t.start_ms, (5 * k + 2) * 1000 - 80) << k;
        EXPECT_LE(t.end_ms, (5 * k + 2) * 1000 + 600 + 80) << k;
    }
    // 75 s cannot fit in two segments of at most 30 s. Gaps between segments are allowed, overlaps
    // are not.
    ASSERT_GE(r.segments.size(), 3u);
    for (size_t i = 0; i + 1 < r.segments.size(); ++i) EXPECT_LE(r.segments[i].end_ms, r.segments[i + 1].start_ms);
    for (const auralis_segment& s : r.segments) EXPECT_LE(s.end_ms - s.start_ms, 30000);
    EXPECT_EQ(r.timestamps, AURALIS_TIMESTAMPS_TOKEN);
}

TEST_F(ParakeetLongform, SpeechEverywhereIsCutAtTheLongestSegment) {
    Loaded l;
    parakeet_stream_support::load(l, write(parakeet_longform_support::forced_vad_model(8.0f, 30.0f)));
    // 60.3 s are cut into 30 s, 30 s and 0.3 s. The model says its two words whatever it hears, so
    // the text shows how many segments were run.
    const std::vector<float> pcm = parakeet_longform_support::tone(60.3);
    const Transcript r = transcribe(l, pcm, nullptr);
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello world hello world hello world");
    ASSERT_EQ(r.segments.size(), 3u);
    ASSERT_EQ(r.tokens.size(), 6u);
    ASSERT_EQ(r.words.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        const auralis_segment& s = r.segments[size_t(i)];
        EXPECT_EQ(s.start_ms, 30000 * i);
        // Token and word indices count through the joined result, not within a segment. With two
        // of each per segment, segment 2 starts at 4.
        EXPECT_EQ(s.first_token, 2 * i);
        EXPECT_EQ(s.first_word, 2 * i);
        EXPECT_EQ(s.n_tokens, 2);
        const auralis_token& hello = r.tokens[size_t(2 * i)];
        const auralis_token& world = r.tokens[size_t(2 * i + 1)];
        EXPECT_EQ(hello.start_ms, 30000 * i);
        EXPECT_EQ(hello.end_ms, 30000 * i + 160);
        EXPECT_EQ(world.segment, i);
        EXPECT_EQ(world.word, 2 * i + 1);
        EXPECT_EQ(r.words[size_t(2 * i + 1)].first_token, 2 * i + 1);
        EXPECT_EQ(r.words[size_t(2 * i + 1)].segment, i);
    }
    EXPECT_EQ(r.tokens.back().end_ms, 60300);  // 60160 + 240 limited to the clip's end
    // The durations of 2 and 3 frames of 80 ms put "hello" at 0 to 160 ms and "world" at 160 to
    // 400 ms, here with no clip end to limit it.
    EXPECT_EQ(r.tokens[1].end_ms, 400);

    // A 12 s clip with segments of at most 5 s: cuts at exactly 5 s and 10 s.
    Loaded short_segments;
    parakeet_stream_support::load(short_segments, write(parakeet_longform_support::forced_vad_model(8.0f, 5.0f)));
    const Transcript twelve = transcribe(short_segments, parakeet_longform_support::tone(12.0), nullptr);
    ASSERT_EQ(twelve.segments.size(), 3u);
    EXPECT_EQ(twelve.segments[1].start_ms, 5000);
    EXPECT_EQ(twelve.segments[2].start_ms, 10000);
}

TEST_F(ParakeetLongform, JoinGranularitySilenceAndAbort) {
    Loaded l;
    parakeet_stream_support::load(l, write(parakeet_longform_support::forced_vad_model(8.0f, 5.0f)));
    const std::vector<float> pcm = parakeet_longform_support::tone(12.0);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.timestamps = AURALIS_TIMESTAMPS_WORD;
    const Transcript words = transcribe(l, pcm, &rp);
    ASSERT_EQ(words.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(words.tokens.empty());
    ASSERT_EQ(words.words.size(), 6u);
    // At word granularity the token list is empty, so the index stays 0 instead of pointing at
    // tokens that are not returned.
    EXPECT_EQ(words.words[3].first_token, 0);
    // Word 3 is "world" in the second segment: 5000 ms of segment start plus 160 ms for "hello".
    EXPECT_EQ(words.words[3].start_ms, 5160);
    EXPECT_EQ(words.segments[2].n_tokens, 0);
    EXPECT_EQ(words.segments[2].first_word, 4);
    EXPECT_EQ(words.timestamps, AURALIS_TIMESTAMPS_WORD);

    // Abort once the first segment is done.
    auto& s = l.parakeet();
    // Static, so that the lambda can count without a capture. It is reset before use because a
    // repeated test run would otherwise go on from the old count.
    static int asked = 0;
    asked = 0;
    s.abort_cb = [](void*) { return ++asked > 3; };  // the VAD block, segment 0 and its run, then segment 1
    EXPECT_EQ(transcribe(l, pcm, nullptr).status, AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(s.aborted);
    s.abort_cb = nullptr;

    Loaded silent;
    parakeet_stream_support::load(silent, write(parakeet_longform_support::forced_vad_model(-8.0f, 5.0f)));
    const Transcript nothing = transcribe(silent, pcm, nullptr);
    // A clip without speech is no error: the run succeeds, but leaves no segments and no valid
    // result.
    EXPECT_EQ(nothing.status, AURALIS_STATUS_OK);
    EXPECT_FALSE(nothing.valid);
    EXPECT_TRUE(nothing.segments.empty());
}

TEST(ParakeetLongformJoin, EmptySegmentTextsAddNoBlank) {
    auralis::JoinedResult joined;
    auralis_session part;
    for (const char* text : {"a b", "", "c"}) {
        part.text = text;
        part.raw_text = text;
        // `joined` grows with each call. The three parts share the same start and length because
        // only the texts are checked here.
        auralis::join_segment(joined, part, 0, 16000, 16000.0);
    }
    EXPECT_EQ(joined.text, "a b c");
    EXPECT_EQ(joined.raw_text, "a b c");
    // A token of the second segment (start 30 s) at 1.5 s local time, and one
    // past the segment's end.
    auralis::JoinedResult times;
    auralis_session second;
    auralis_token early, late;
    early.start_ms = 1500;
    early.end_ms = 1580;
    late.start_ms = 2950;
    late.end_ms = 3100;
    second.tokens = {early, late};
    // The segment starts at 480000 / 16000 = 30 s and lasts 3 s. 1500 ms therefore becomes 31500,
    // while 3100 ms would become 33100 and is limited to the segment's end at 33000.
    auralis::join_segment(times, second, 480000, 48000, 16000.0);
    EXPECT_EQ(times.tokens[0].start_ms, 31500);
    EXPECT_EQ(times.tokens[1].end_ms, 33000);
}

}  // namespace
