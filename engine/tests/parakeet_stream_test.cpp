// The Parakeet streaming hooks: a cache-aware stream of a model trained for
// it gives exactly the offline encoder frames and transcript however the
// audio is cut; the chunk geometry, masks, buffer trimming and flush; the
// buffered windows; the hook refusals and progress records; and the
// chunk-by-chunk RNN-T decode.
#include "arch/parakeet/parakeet_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include "arch/parakeet/buffered_stream.h"
#include "arch/parakeet/cache_aware_stream.h"
#include "arch/parakeet/rnnt_stream_decode.h"
#include "log_capture.h"
#include "parakeet_multitalker_fixture.h"
#include "parakeet_stream_support.h"

namespace {

using parakeet_fixture::Head;
using parakeet_stream_support::load;
using parakeet_stream_support::Loaded;

// Gives each test its own temporary folder, into which models are written as real files and loaded
// through the public loader. The sessions and models are locals of the test body, so they are
// freed before TearDown deletes the files under them.
class ParakeetStream : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("parakeet_stream"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Numbers the files m0.gguf, m1.gguf and so on, so a test that needs several models at once
    // does not write one over another that is still loaded.
    std::string write(const parakeet_fixture::ParakeetFile& f) {
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        f.write(path);
        return path;
    }

    // The base the streaming models are built from. By itself it has no streaming setup, and
    // HooksRefuseWhatTheModelCannotStream uses it as the model that every streaming hook must turn
    // down.
    static parakeet_fixture::ParakeetFile rnnt(Head head = Head::kRnnt) {
        parakeet_fixture::Options o;
        o.head = head;
        return parakeet_fixture::make_parakeet_file(o);
    }

    // The public cache-aware geometry: contexts (70, 13) and rights 13, 6, 1, 0.
    static parakeet_fixture::ParakeetFile public_geometry(Head head = Head::kRnnt) {
        // With 0 as the next-to-last argument the first chunk is as long as the others, 8 * (13 +
        // 1) = 112 mel frames; the equivalence model passes 1 and gets a first chunk of 1 + 8 * 3
        // = 25.
        return parakeet_fixture::with_cache_aware(rnnt(head), {{70, 13}, {70, 6}, {70, 1}, {70, 0}}, 0, 5);
    }

    // The three lists are the left, chunk and right sizes allowed, in encoder frames. A test can
    // pass its own chunk list, for instance to put a 0 on the menu.
    static parakeet_fixture::ParakeetFile buffered(std::vector<int32_t> chunks = {5, 10}) {
        return parakeet_fixture::with_buffered(rnnt(), {10, 20}, chunks, {0, 2});
    }

    std::string folder_;
    int count_ = 0;
};

// Callers change single fields of the returned copy, so the init call has to come first: it would
// overwrite anything set before it.
auralis_run_params run_params() {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    return rp;
}

// The offline run is the reference. The pieces only decide when a chunk becomes ready, never where
// it starts or ends, so tokens, their frames, the text and the encoder values must not depend on
// them.
TEST_F(ParakeetStream, StreamingEqualsOfflineHoweverTheAudioIsCut) {
    // Held for the whole test, so the offline and the streaming session are compared under one
    // setting.
    log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH", "1");
    const std::string path = write(parakeet_stream_support::equivalence_model());
    const std::vector<float> pcm = parakeet_stream_support::clip();
    Loaded offline;
    load(offline, path);
    const auralis_run_params rp = run_params();
    ASSERT_EQ(auralis_run(offline.session, pcm.data(), int32_t(pcm.size()), &rp), AURALIS_STATUS_OK);
    const std::vector<float> reference = offline.parakeet().encoder_output;
    std::vector<int32_t> ids, frames;
    for (const auralis::DecodedToken& d : offline.parakeet().decoded) {
        ids.push_back(d.id);
        frames.push_back(d.frame);
    }
    const std::string text = offline.parakeet().text;
    // Without this check a model that emits nothing would pass all the token comparisons below
    // with empty lists.
    ASSERT_FALSE(ids.empty()) << "the random model should emit tokens on this clip";

    // One session serves all the piece sizes. Each stream begins where the last one finished, so
    // caches or decoder state left over from the earlier stream would show up as a difference
    // here.
    Loaded streaming;
    load(streaming, path);
    // One sample, one hop, a bit more than six hops, half a second (50 mel frames, more than one
    // steady chunk of 32), and the whole clip in one feed.
    for (size_t piece : {size_t(1), size_t(160), size_t(1000), size_t(8000), size_t(0)}) {
        SCOPED_TRACE(piece);
        const auto s = parakeet_stream_support::stream(streaming, pcm, piece);
        EXPECT_EQ(s.ids, ids);
        EXPECT_EQ(s.token_frames, frames);
        EXPECT_EQ(s.text, text);
        // An encoder frame of this model is 32 values wide, so the decoder must have counted as
        // many frames as the offline output holds. This holds even when the frames themselves
        // could not all be collected.
        EXPECT_EQ(size_t(s.frame_count) * 32, reference.size());
        // The driver sees only the output of the last chunk a call ran, so after a feed that ran
        // two or more chunks the collected frames have gaps and cannot be compared.
        if (s.frames_complete) {
            ASSERT_EQ(s.frames.size(), reference.size());
            EXPECT_LE(parakeet_stream_support::worst_relative(s.frames, reference), 1e-4);
        }
        // A steady chunk needs 32 * 160 = 5120 new samples, so a feed of 1000 or fewer cannot run
        // two of them. This keeps the comparison above from being skipped for the small pieces.
        EXPECT_TRUE(s.frames_complete || piece == 0 || piece > 1000);
    }
}

// With 8 mel frames to an encoder frame and a right context of 13, a chunk is 8 * 14 = 112 mel
// frames, and a model asking for 1 first frame starts with 1 + 8 * 13 = 105.
TEST_F(ParakeetStream, ChunkGeometryFollowsTheContexts) {
    auralis::ParakeetHparams hp;
    hp.subsampling_factor = 8;
    struct Case {
        int32_t first_frames, pre_cache, drop;
        int32_t chunk, first_chunk, input, expected_drop;
    };
    // A 0 in a model field selects a default: 9 mel frames of pre-encode cache, hence 112 + 9 =
    // 121 input frames, and 2 dropped encoder frames. The last two rows set one field each, giving
    // 112 + 16 = 128 and a drop of 3.
    const Case cases[] = {
        {0, 0, 0, 112, 112, 121, 2},
        {1, 0, 0, 112, 105, 121, 2},
        {0, 16, 0, 112, 112, 128, 2},
        {0, 0, 3, 112, 112, 121, 3},
    };
    for (const Case& c : cases) {
        hp.sampling_frames_first = c.first_frames;
        hp.pre_encode_cache_size = c.pre_cache;
        hp.drop_extra_pre_encoded = c.drop;
        const auralis::CacheAwareGeometry g = auralis::cache_aware_geometry(hp, 70, 13);
        EXPECT_EQ(g.chunk, c.chunk);
        EXPECT_EQ(g.first_chunk, c.first_chunk);
        EXPECT_EQ(g.input, c.input);
        EXPECT_EQ(g.drop, c.expected_drop);
        // The first chunk has no earlier audio to put in front of it, so its input is the chunk
        // alone and no encoder frames are dropped from its output.
        EXPECT_EQ(g.first_input, g.first_chunk);
        EXPECT_EQ(g.first_drop, 0);
    }
}

TEST_F(ParakeetStream, FirstChunkWaitsForItsLookAheadAndTheBufferIsTrimmed) {
    Loaded l;
    load(l, write(public_geometry()));
    auralis_run_params rp = run_params();
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    auralis::ParakeetSession& s = l.parakeet();
    // 113 mel frames: one short of the 112 + 2 the first chunk needs.
    std::vector<float> pcm = parakeet_stream_support::clip(1.2);
    int32_t mels = 0, frames = 0;
    std::vector<float> features;
    // Checks the premise with the model's own frontend. n samples give 1 + n / 160 mel frames,
    // rounded down: 18079 gives 113 and 18080 gives 114, so the single sample fed later decides
    // whether the chunk can run.
    ASSERT_EQ(l.parakeet_model().frontend->compute(pcm.data(), 18079, features, mels, frames, 1, 0), 0);
    ASSERT_EQ(frames, 113);
    auralis_stream_progress progress{};
    ASSERT_EQ(auralis::stream_feed(l.session, pcm.data(), 18079, &progress), AURALIS_STATUS_OK);
    EXPECT_EQ(s.stream.cache_aware.consumed, 0);
    EXPECT_EQ(progress.audio_decoded_ms, 0);
    ASSERT_EQ(auralis::stream_feed(l.session, pcm.data() + 18079, 1, &progress), AURALIS_STATUS_OK);
    EXPECT_EQ(s.stream.cache_aware.consumed, 112);
    // Times count 10 ms per mel frame taken and 16 samples per ms received: 112 frames are 1120
    // ms, 18080 samples are 1130 ms, and the lag is the difference.
    EXPECT_EQ(progress.audio_decoded_ms, 1120);
    EXPECT_EQ(progress.audio_received_ms, 1130);
    EXPECT_EQ(progress.lag_ms, 10);
    // (112 - 9) * 160 - 256 = 16224 samples are no longer needed, 16160 in
    // whole hops.
    EXPECT_EQ(s.stream.cache_aware.dropped, 16160);
    // What stays are the 1920 samples from which the 9 cached mel frames and the next chunk are
    // computed. Dropping whole hops keeps the later frames on the same 160-sample grid as in the
    // offline run.
    EXPECT_EQ(s.stream.audio.size(), 18080u - 16160u);
    // The first chunk's 112 mel frames give 15 encoder frames (57, 29, 15).
    EXPECT_EQ(s.stream.decoder.frame_offset, 15);
}

TEST_F(ParakeetStream, ChunkMaskSeesItsLeftChunksAndOnlyFilledCacheSlots) {
    // (L, R) = (70, 13), T_cache 70, 28 chunk frames: query 14 stands at key
    // position 84 (chunk 6 of 14 frames) and may see keys 14 .. 97.
    const int32_t k = 98, t = 28, cache = 70;
    // Lists the keys query q may attend to. The mask has one row of width values per query and is
    // added to the scores, so 0 allows a key; a blocked key must be exactly minus infinity, as a
    // merely large negative number would still leak a little weight.
    auto allowed = [](const std::vector<float>& mask, int32_t width, int32_t q) {
        std::vector<int32_t> keys;
        for (int32_t j = 0; j < width; ++j) {
            const float v = mask[size_t(q) * size_t(width) + size_t(j)];
            if (v == 0.0f) {
                keys.push_back(j);
            } else {
                EXPECT_EQ(v, -std::numeric_limits<float>::infinity());
            }
        }
        return keys;
    };
    // The 98 keys are 70 cache slots followed by the 28 chunk frames. A left context of 70 is 70 /
    // 14 = 5 whole chunks, so chunk 6 sees chunks 1 to 6, which is 6 * 14 = 84 keys starting at
    // 14.
    std::vector<int32_t> full = allowed(auralis::stream_attention_mask(k, t, cache, 70, 70, 13), k, 14);
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(full.front(), 14);
    EXPECT_EQ(full.back(), 97);
    EXPECT_EQ(full.size(), 84u);
    // With 20 frames in the cache the filled slots are the last ones, 50 to 69. The first 50 are
    // blocked although the left context alone would reach back to key 14.
    std::vector<int32_t> partial = allowed(auralis::stream_attention_mask(k, t, cache, 20, 70, 13), k, 14);
    EXPECT_EQ(partial.front(), 50);
    // The first chunk: no cache slot holds a frame.
    const std::vector<float> first = auralis::stream_attention_mask(84, 14, cache, 0, 70, 13);
    // The empty slots must be blocked for each query of the chunk; otherwise the first frames
    // would attend to cache contents that stand for no audio.
    for (int32_t q = 0; q < 14; ++q) {
        const std::vector<int32_t> keys = allowed(first, 84, q);
        EXPECT_EQ(keys.front(), 70);
        EXPECT_EQ(keys.back(), 83);
    }
}

TEST_F(ParakeetStream, CachesTakeTheirSizesFromTheModel) {
    auto f = parakeet_fixture::with_cache_aware(rnnt(), {{70, 13}}, 0, 9);
    // The depthwise weights and the kernel key are changed together, so that the file agrees with
    // itself on a kernel of 9.
    for (auto& t : f.tensors) {
        if (t.name.find("conv.depthwise.weight") != std::string::npos) t.shape[0] = 9;
    }
    f.keys["stt.parakeet.encoder.conv_kernel"] = uint32_t(9);
    f.keys["stt.parakeet.encoder.conv_context_left"] = int32_t(-1);
    f.keys["stt.parakeet.encoder.conv_context_right"] = int32_t(-1);
    Loaded l;
    load(l, write(f));
    auralis_run_params rp = run_params();
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    const auralis::StreamCaches& caches = l.parakeet().stream.cache_aware.caches;
    ASSERT_EQ(caches.time.size(), 2u);
    // A causal convolution with a kernel of 9 needs the 8 frames before the current one, so the
    // time cache is 9 - 1 = 8 long and 32 channels wide. A length fixed for the usual kernel would
    // fail here.
    EXPECT_EQ(caches.time[0]->ne[0], 8);
    EXPECT_EQ(caches.time[0]->ne[1], 32);
    // The channel cache holds as many frames as the left attention context, whether or not they
    // are filled yet.
    EXPECT_EQ(caches.channel[1]->ne[1], 70);
    EXPECT_EQ(std::string(caches.key[1]->name), "stream.cache.last_k.1");
}

// A third full chunk would end at mel frame 57 + 32 = 89, past the 87 available, so the feed
// leaves it waiting. Finish no longer waits for a full chunk or for look-ahead and runs what is
// left at its own shorter length.
TEST_F(ParakeetStream, FinishEncodesTheRemainingFramesAsOneChunk) {
    Loaded l;
    load(l, write(parakeet_stream_support::equivalence_model()));
    auralis_run_params rp = run_params();
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    const std::vector<float> pcm = parakeet_stream_support::clip(1.0);
    // 13760 samples give 87 mel frames: chunks of 25 and 32, then 30 left.
    ASSERT_EQ(auralis::stream_feed(l.session, pcm.data(), 13760, nullptr), AURALIS_STATUS_OK);
    auralis::ParakeetSession& s = l.parakeet();
    EXPECT_EQ(s.stream.cache_aware.consumed, 57);
    // A steady chunk's input is its 32 new mel frames behind the 9 of the pre-encode cache.
    EXPECT_EQ(s.stream.chunk_graph.input_frames, 41);
    auralis_stream_progress progress{};
    ASSERT_EQ(auralis::stream_finish(l.session, &progress), AURALIS_STATUS_OK);
    EXPECT_EQ(s.stream.cache_aware.consumed, 87);
    EXPECT_EQ(s.stream.chunk_graph.input_frames, 39);  // 30 frames after the 9 of the pre-encode cache
    EXPECT_EQ(progress.audio_decoded_ms, progress.audio_received_ms);
    EXPECT_EQ(progress.lag_ms, 0);
}

// Building a graph for each chunk would be wasted work when the shapes repeat, so the graph is
// kept on the session. The test checks both the reuse and that the kept pointer is dropped in
// time.
TEST_F(ParakeetStream, SteadyChunksReuseOneGraphWithThePositionalMemo) {
    Loaded l;
    load(l, write(parakeet_stream_support::equivalence_model()));
    auralis_run_params rp = run_params();
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    auralis::ParakeetSession& s = l.parakeet();
    const std::vector<float> pcm = parakeet_stream_support::clip(2.0);
    std::vector<ggml_cgraph*> graphs;
    // 5120 samples are 32 mel frames, one steady chunk, so each feed runs exactly one chunk and
    // the recorded pointers follow the chunks one by one.
    for (size_t at = 0; at + 5120 <= pcm.size(); at += 5120) {
        ASSERT_EQ(auralis::stream_feed(l.session, pcm.data() + at, 5120, nullptr), AURALIS_STATUS_OK);
        if (s.stream.chunk_graph.graph != nullptr) graphs.push_back(s.stream.chunk_graph.graph);
    }
    ASSERT_GE(graphs.size(), 4u);
    EXPECT_EQ(s.stream.cache_aware.caches.memo_length, 15);  // 8 cache slots + 2 * 4 frames - 1
    EXPECT_TRUE(s.stream.chunk_graph.cached);
    EXPECT_EQ(s.stream.chunk_graph.pos_emb, nullptr);
    // Only the last two are compared, since the early chunks differ in shape: the first has 25 mel
    // frames and no pre-encode cache in front.
    EXPECT_EQ(graphs[graphs.size() - 1], graphs[graphs.size() - 2]);
    // A plain run frees the compute context and so the kept graph.
    const std::vector<float> clip = parakeet_stream_support::clip(0.5);
    // The stream is abandoned here, not finished; the plain run then uses the same session.
    auralis::stream_reset(l.session);
    ASSERT_EQ(auralis_run(l.session, clip.data(), int32_t(clip.size()), &rp), AURALIS_STATUS_OK);
    // Both the flag and the pointer must be cleared, or the next stream could take the kept graph
    // for a valid one and compute with freed memory.
    EXPECT_FALSE(s.stream.chunk_graph.cached);
    EXPECT_EQ(s.stream.chunk_graph.graph, nullptr);
}

// A window is left context, chunk and right context, and only the chunk's frames are decoded. The
// first window waits for chunk plus right, (10 + 2) * 1280 = 15360 samples; after that each 12800
// new samples make one more.
TEST_F(ParakeetStream, BufferedWindowsSlideByTheChunk) {
    Loaded l;
    load(l, write(buffered()));
    // The sizes are in ms and are turned into encoder frames of 80 ms: 800, 800 and 160 become 10,
    // 10 and 2.
    auralis_parakeet_buffered_ext ext{sizeof(ext), AURALIS_TAG_PKBS, 0, 800, 800, 160, 0};
    const auralis_stream_params sp{sizeof(sp), &ext};
    auralis_run_params rp = run_params();
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, &sp), AURALIS_STATUS_OK);
    auralis::ParakeetSession& s = l.parakeet();
    // A reference into the session, so the checks after each feed read the current state.
    const auralis::BufferedState& b = s.stream.buffered;
    EXPECT_EQ(b.left_frames, 10);
    EXPECT_EQ(b.chunk_frames, 10);
    EXPECT_EQ(b.right_frames, 2);
    const std::vector<float> pcm = parakeet_stream_support::clip(3.0);
    // One feed and the state expected after it: the end of the audio used so far, the left context
    // in samples, and the running totals decoded. The first step stops one sample short of a
    // window, so all of its values stay 0.
    struct Step {
        int32_t feed;
        int64_t position, left, decoded_ms;
        int32_t frames;
    };
    // Windows 0 .. 15359, then 0 .. 28159 (left 12800), then 12800 .. 40959.
    const Step steps[] = {
        {15359, 0, 0, 0, 0}, {1, 15360, 0, 800, 10}, {12800, 28160, 12800, 1600, 20}, {12800, 40960, 12800, 2400, 30}};
    size_t at = 0;
    for (const Step& step : steps) {
        auralis_stream_progress progress{};
        ASSERT_EQ(auralis::stream_feed(l.session, pcm.data() + at, step.feed, &progress), AURALIS_STATUS_OK);
        at += size_t(step.feed);
        EXPECT_EQ(b.position, step.position);
        EXPECT_EQ(b.last_left, step.left);
        EXPECT_EQ(progress.audio_decoded_ms, step.decoded_ms);
        EXPECT_EQ(s.stream.decoder.frame_offset, step.frames);
        for (float v : s.encoder_output) ASSERT_TRUE(std::isfinite(v));
    }
    // 3000 samples more: the final window keeps whole frames of left context
    // (17 of them) and decodes every frame of the clip that is left.
    ASSERT_EQ(auralis::stream_feed(l.session, pcm.data() + at, 3000, nullptr), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::stream_finish(l.session, nullptr), AURALIS_STATUS_OK);
    // The three windows decoded 30 frames, up to sample 38400, so the last window's chunk starts
    // there and its left context reaches back to sample 38400 - 21760 = 16640.
    EXPECT_EQ(b.last_left, 17 * 1280);
    // The 2560 samples that were only right context so far, the 3000 new ones, and two encoder
    // frames added behind the end of the clip. Nothing is left over as right context, hence the 0
    // below.
    EXPECT_EQ(b.last_chunk, 2560 + 3000 + 2560);
    EXPECT_EQ(b.last_right, 0);
    EXPECT_EQ(s.stream.decoder.frame_offset, 35);  // the offline encoder frames of 43960 samples
    for (float v : s.encoder_output) ASSERT_TRUE(std::isfinite(v));
    int32_t previous = -1;
    for (const auralis::DecodedToken& d : s.decoded) {
        // Equal frames are allowed, as a transducer can emit several tokens on one frame; going
        // back would mean that a window decoded frames twice.
        EXPECT_GE(d.frame, previous);
        EXPECT_LT(d.frame, 35);
        previous = d.frame;
    }
    // 43960 samples are 2747.5 ms, while 35 frames of 80 ms would reach 2800, so token ends must
    // be held to the real length of the audio.
    for (const auralis_token& t : s.tokens) EXPECT_LE(t.end_ms, 2747);
}

TEST_F(ParakeetStream, BufferedFinishRightAfterBeginEncodesOneWindow) {
    Loaded l;
    load(l, write(buffered()));
    auralis_run_params rp = run_params();
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    const std::vector<float> pcm = parakeet_stream_support::clip(0.5);
    // 5000 samples are fewer than the 15360 of a first window, so the feed only stores them and
    // finish has to run the only window.
    ASSERT_EQ(auralis::stream_feed(l.session, pcm.data(), 5000, nullptr), AURALIS_STATUS_OK);
    auralis::ParakeetSession& s = l.parakeet();
    EXPECT_EQ(s.stream.buffered.chunk_counter, 0);
    ASSERT_EQ(auralis::stream_finish(l.session, nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(s.stream.buffered.chunk_counter, 1);
    EXPECT_EQ(s.stream.buffered.last_left, 0);
    // The chunk is the whole clip plus two encoder frames behind its end. The added part is not
    // decoded: 5000 / 1280 rounds up to the 4 frames checked below.
    EXPECT_EQ(s.stream.buffered.last_chunk, 5000 + 2 * 1280);
    EXPECT_EQ(s.stream.decoder.frame_offset, 4);
}

TEST_F(ParakeetStream, HooksRefuseWhatTheModelCannotStream) {
    const std::string cache_aware = write(public_geometry());
    // 0 is put on the chunk menu on purpose, so that the case asking for (800, 0, 0) shows that an
    // empty chunk is refused even when the menu lists it.
    const std::string buffered_path = write(buffered({0, 5, 10}));
    const std::string regular = write(rnnt());
    Loaded ca, bu, re;
    load(ca, cache_aware);
    load(bu, buffered_path);
    load(re, regular);

    // An extension is accepted only when its tag belongs to the kind of streaming the model was
    // built for. With 0 as the second argument even the matching tag is refused, and a null model
    // gives false.
    EXPECT_TRUE(auralis::parakeet_accepts_extension(ca.model, 1, AURALIS_TAG_PKST));
    EXPECT_FALSE(auralis::parakeet_accepts_extension(ca.model, 1, AURALIS_TAG_PKBS));
    EXPECT_TRUE(auralis::parakeet_accepts_extension(bu.model, 1, AURALIS_TAG_PKBS));
    EXPECT_FALSE(auralis::parakeet_accepts_extension(bu.model, 1, AURALIS_TAG_PKST));
    EXPECT_FALSE(auralis::parakeet_accepts_extension(ca.model, 0, AURALIS_TAG_PKST));
    EXPECT_FALSE(auralis::parakeet_accepts_extension(re.model, 1, AURALIS_TAG_PKST));
    EXPECT_FALSE(auralis::parakeet_accepts_extension(nullptr, 1, AURALIS_TAG_PKST));

    auralis_run_params rp = run_params();
    EXPECT_EQ(auralis::stream_begin(re.session, &rp, nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(auralis::stream_validate(re.session, &rp, nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);

    // One extension record given by its raw fields, so that a case can claim a size that no real
    // struct has, such as 20 or 28.
    struct Case {
        const Loaded* loaded;
        uint64_t size;
        uint32_t tag;
        int32_t values[3];
        auralis_status expected;
        const char* message;  // a part of the logged line, or null for none
    };
    const Case cases[] = {
        {&ca, 24, AURALIS_TAG_PKST, {-1}, AURALIS_STATUS_OK, nullptr},
        {&ca, 24, AURALIS_TAG_PKST, {6}, AURALIS_STATUS_OK, nullptr},
        {&ca, 24, AURALIS_TAG_PKST, {-2}, AURALIS_STATUS_INVALID_ARGUMENT, "att_context_right=-2 is invalid"},
        {&ca, 24, AURALIS_TAG_PKST, {5}, AURALIS_STATUS_INVALID_ARGUMENT, "menu; available: 13 6 1 0 "},
        {&ca, 20, AURALIS_TAG_PKST, {-1}, AURALIS_STATUS_BAD_STRUCT_SIZE, nullptr},
        {&ca, 32, AURALIS_TAG_PKBS, {-1}, AURALIS_STATUS_INVALID_ARGUMENT, nullptr},
        {&bu, 32, AURALIS_TAG_PKBS, {-1, -1, -1}, AURALIS_STATUS_OK, nullptr},
        {&bu,
         32,
         AURALIS_TAG_PKBS,
         {1000, 800, 160},
         AURALIS_STATUS_INVALID_ARGUMENT,
         "(L, C, R)_ms = (1000, 800, 160) is invalid. Use -1 on any field to select the model default; otherwise the "
         "value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {&bu,
         32,
         AURALIS_TAG_PKBS,
         {800, 240, 0},
         AURALIS_STATUS_INVALID_ARGUMENT,
         "(L, C, R) = (10, 3, 0) encoder frames not in model menu. Allowed L=10,20, C=0,5,10, R=0,2,"},
        {&bu, 32, AURALIS_TAG_PKBS, {800, 0, 0}, AURALIS_STATUS_INVALID_ARGUMENT, nullptr},
        {&bu, 28, AURALIS_TAG_PKBS, {-1, -1, -1}, AURALIS_STATUS_BAD_STRUCT_SIZE, nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        // Lays the record out by hand: the size in bytes 0 to 7, the tag at 8, the values from 16
        // on. The buffer is as large as the bigger of the two records, and the bytes not written
        // stay zero.
        unsigned char record[32] = {};
        std::memcpy(record, &c.size, 8);
        std::memcpy(record + 8, &c.tag, 4);
        std::memcpy(record + 16, c.values, sizeof(c.values));
        const auralis_stream_params sp{sizeof(sp), record};
        log_capture::LogCapture log;
        // Validate and begin must give the same answer. Accepted cases leave their stream open,
        // and the next case on that session simply validates and begins again over it.
        EXPECT_EQ(auralis::stream_validate(c.loaded->session, &rp, &sp), c.expected);
        EXPECT_EQ(auralis::stream_begin(c.loaded->session, &rp, &sp), c.expected);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(c.message)) << log.all();
        } else if (c.expected != AURALIS_STATUS_OK) {
            // A failure without a message of its own must not come with a line starting with
            // "parakeet"; rfind at position 0 matches only the start of the line.
            for (const log_capture::Line& line : log.lines()) {
                EXPECT_NE(line.text.rfind("parakeet", 0), 0u) << "the runtime refuses it, not the hook: " << line.text;
            }
        }
    }
    // The default buffered geometry is the largest entry of every menu.
    ASSERT_EQ(auralis::stream_begin(bu.session, &rp, nullptr), AURALIS_STATUS_OK);
    // 20 is the last entry of the left menu, not the first, so the default is chosen by size and
    // not by position.
    EXPECT_EQ(bu.parakeet().stream.buffered.left_frames, 20);
    EXPECT_EQ(bu.parakeet().stream.buffered.chunk_frames, 10);
    EXPECT_EQ(bu.parakeet().stream.buffered.right_frames, 2);
}

TEST_F(ParakeetStream, ProgressRecordsAndAbort) {
    Loaded l;
    load(l, write(parakeet_stream_support::equivalence_model()));
    auralis_run_params rp = run_params();
    auralis::ParakeetSession& s = l.parakeet();
    const std::vector<float> pcm = parakeet_stream_support::clip(1.0);

    // Finish right after begin: nothing to decode, a new revision, no result.
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    const int32_t revision = s.stream_counters.revision;
    auralis_stream_progress progress{};
    // Set to true beforehand, so that the false checked afterwards proves that the call wrote the
    // field.
    progress.updated = true;
    ASSERT_EQ(auralis::stream_finish(l.session, &progress), AURALIS_STATUS_OK);
    EXPECT_FALSE(progress.updated);
    // Finish raises the revision even when it adds no tokens. The count runs on across begin,
    // which is why the next stream still reports this same number.
    EXPECT_EQ(progress.revision, revision + 1);
    EXPECT_EQ(s.stream_counters.n_tokens + s.stream_counters.n_words + s.stream_counters.n_segments, 0);

    // A feed that completes no chunk changes nothing it reports.
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    progress = {};
    progress.updated = true;
    ASSERT_EQ(auralis::stream_feed(l.session, pcm.data(), 1000, &progress), AURALIS_STATUS_OK);
    EXPECT_FALSE(progress.updated);
    EXPECT_EQ(progress.revision, revision + 1);
    EXPECT_EQ(progress.audio_decoded_ms, 0);
    // 1000 samples are 62.5 ms, rounded down.
    EXPECT_EQ(progress.audio_received_ms, 62);
    // Without a progress record the chunks are decoded all the same.
    ASSERT_EQ(auralis::stream_feed(l.session, pcm.data() + 1000, 9000, nullptr), AURALIS_STATUS_OK);
    EXPECT_GT(s.stream.cache_aware.consumed, 0);

    // An abort on feed keeps none of that call's audio.
    const size_t buffered = s.stream.audio.size();
    const int64_t received = s.stream.samples_received;
    s.abort_cb = [](void*) { return true; };
    // The 11000 samples would give 69 mel frames, too few for the third chunk that ends at 89, so
    // the abort is seen even by a feed that has no chunk to run.
    EXPECT_EQ(auralis::stream_feed(l.session, pcm.data(), 1000, &progress), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_EQ(s.stream.audio.size(), buffered);
    EXPECT_EQ(s.stream.samples_received, received);
    s.abort_cb = nullptr;
}

// Begin accepts a TDT model; the refusal comes from the first chunk's decode. The clip therefore
// has to be long enough to run one: 19200 samples give 121 mel frames, and 114 are needed.
TEST_F(ParakeetStream, OnlyTheRnntHeadDecodesChunks) {
    Loaded l;
    load(l, write(public_geometry(Head::kTdt)));
    auralis_run_params rp = run_params();
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    const std::vector<float> pcm = parakeet_stream_support::clip(1.2);
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::stream_feed(l.session, pcm.data(), int32_t(pcm.size()), nullptr),
              AURALIS_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.has("streaming decode requires an RNN-T head")) << log.all();
}

TEST_F(ParakeetStream, DiarizationIsWarnedAboutAndTheStreamGoesOnSingleSpeaker) {
    // The model carries a diarizer, so the warning concerns streaming and not a missing model
    // part.
    const auto f = parakeet_multitalker_fixture::with_embedded_diarizer(parakeet_stream_support::equivalence_model());
    Loaded l;
    load(l, write(f));
    auralis_run_params rp = run_params();
    rp.diarize = AURALIS_TOGGLE_ON;
    // Capturing starts after the load, so that only lines logged by begin can satisfy the check.
    log_capture::LogCapture log;
    ASSERT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    EXPECT_TRUE(log.has("diarize=ON is not yet supported on the streaming API")) << log.all();
}

TEST_F(ParakeetStream, PromptModelsStreamInTheLanguageAsked) {
    log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH", "1");
    // Cache-aware: every chunk carries the prompt of the language asked, so
    // the stream still gives that language's offline frames.
    const std::string path = write(parakeet_fixture::with_prompt(parakeet_stream_support::equivalence_model(), 32));
    const std::vector<float> pcm = parakeet_stream_support::clip(1.0);
    Loaded offline, streaming;
    load(offline, path);
    load(streaming, path);
    auralis_run_params rp = run_params();
    rp.language = "en";
    ASSERT_EQ(auralis_run(offline.session, pcm.data(), int32_t(pcm.size()), &rp), AURALIS_STATUS_OK);
    // A copy, since the next run on the same session replaces the encoder output.
    const std::vector<float> english = offline.parakeet().encoder_output;
    rp.language = "de";
    ASSERT_EQ(auralis_run(offline.session, pcm.data(), int32_t(pcm.size()), &rp), AURALIS_STATUS_OK);
    const std::vector<float> german = offline.parakeet().encoder_output;
    // If the languages gave the same frames, a stream that ignored the one asked for would still
    // match the German reference.
    ASSERT_GT(parakeet_stream_support::worst_relative(english, german), 1e-3) << "the prompt should matter";
    const auto s = parakeet_stream_support::stream(streaming, pcm, 1000, &rp);
    ASSERT_TRUE(s.frames_complete);
    ASSERT_EQ(s.frames.size(), german.size());
    EXPECT_LE(parakeet_stream_support::worst_relative(s.frames, german), 1e-4);

    // Buffered: the windows take the prompt of the language asked, and one
    // outside the prompt dictionary is refused when the first window runs.
    Loaded bu;
    load(bu, write(parakeet_fixture::with_prompt(buffered(), 32)));
    // Runs exactly one window, inside finish, because 5000 samples are too few for the feed to run
    // one. A bad language therefore passes begin and feed and fails only at the end. The output is
    // returned by value, as the next call replaces it.
    auto one_window = [&](const char* language, auralis_status expected) {
        rp.language = language;
        EXPECT_EQ(auralis::stream_begin(bu.session, &rp, nullptr), AURALIS_STATUS_OK);
        EXPECT_EQ(auralis::stream_feed(bu.session, pcm.data(), 5000, nullptr), AURALIS_STATUS_OK);
        EXPECT_EQ(auralis::stream_finish(bu.session, nullptr), expected);
        return bu.parakeet().encoder_output;
    };
    const std::vector<float> window_en = one_window("en", AURALIS_STATUS_OK);
    const std::vector<float> window_de = one_window("de", AURALIS_STATUS_OK);
    ASSERT_EQ(window_en.size(), window_de.size());
    EXPECT_GT(parakeet_stream_support::worst_relative(window_en, window_de), 1e-3);
    // Compared exactly, without a tolerance: a repeated window must not depend on what the session
    // computed before it.
    EXPECT_EQ(one_window("de", AURALIS_STATUS_OK), window_de);
    log_capture::LogCapture log;
    one_window("fr", AURALIS_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has("parakeet buffered: language \"fr\" not in prompt dictionary")) << log.all();
}

TEST_F(ParakeetStream, TimesFollowTheModelsSampleRate) {
    // At 8 kHz a hop of 160 samples is 20 ms and an encoder frame of 8 hops
    // 160 ms.
    auto eight_khz = [](parakeet_fixture::ParakeetFile f) {
        // Only the rate stated in the file changes. The samples and the frame counts stay as they
        // are, so the test isolates how samples become milliseconds.
        f.keys["stt.frontend.sample_rate"] = uint32_t(8000);
        return f;
    };
    const std::vector<float> pcm = parakeet_stream_support::clip(2.0);
    auralis_run_params rp = run_params();

    Loaded ca;
    load(ca, write(eight_khz(parakeet_stream_support::equivalence_model())));
    ASSERT_EQ(auralis::stream_begin(ca.session, &rp, nullptr), AURALIS_STATUS_OK);
    auralis_stream_progress progress{};
    ASSERT_EQ(auralis::stream_feed(ca.session, pcm.data(), 8000, &progress), AURALIS_STATUS_OK);
    const int32_t consumed = ca.parakeet().stream.cache_aware.consumed;
    ASSERT_GT(consumed, 0);
    EXPECT_EQ(progress.audio_received_ms, 1000);
    // 8000 samples give 51 mel frames, enough for the first chunk of 25 but not for the second,
    // which ends at 57. That makes 25 * 20 = 500 ms here, where a fixed 10 ms per frame would
    // report 250.
    EXPECT_EQ(progress.audio_decoded_ms, consumed * 20);
    ASSERT_EQ(auralis::stream_finish(ca.session, &progress), AURALIS_STATUS_OK);
    // The 51 mel frames would come to 1020 ms, so at the end the decoded time is held to the 1000
    // ms received.
    EXPECT_EQ(progress.audio_decoded_ms, 1000);

    // The buffered geometry in milliseconds is checked against the 160 ms
    // frame: (1600, 1600, 320) is (10, 10, 2) frames, (800, 800, 160) is
    // off the menu.
    Loaded bu;
    load(bu, write(eight_khz(buffered())));
    auralis_parakeet_buffered_ext ext{sizeof(ext), AURALIS_TAG_PKBS, 0, 800, 800, 160, 0};
    const auralis_stream_params sp{sizeof(sp), &ext};
    // At 160 ms a frame, 800 ms is 5 frames, and the left menu has only 10 and 20.
    EXPECT_EQ(auralis::stream_begin(bu.session, &rp, &sp), AURALIS_STATUS_INVALID_ARGUMENT);
    // The stream parameters hold a pointer to this record, so changing it in place is enough for
    // the second begin.
    ext.left_ms = ext.chunk_ms = 1600;
    ext.right_ms = 320;
    ASSERT_EQ(auralis::stream_begin(bu.session, &rp, &sp), AURALIS_STATUS_OK);
    // The first window (10 + 2 frames of 1280 samples) is 1920 ms here.
    ASSERT_EQ(auralis::stream_feed(bu.session, pcm.data(), 15360, &progress), AURALIS_STATUS_OK);
    EXPECT_EQ(progress.audio_received_ms, 1920);
    // Only the 10 frames of the chunk count as decoded, 10 * 160 ms; the other 320 ms received are
    // right context.
    EXPECT_EQ(progress.audio_decoded_ms, 1600);
    for (const auralis_token& t : bu.parakeet().tokens) EXPECT_LE(t.end_ms, 1920);
}

// Calls the decoder directly on made-up frames, with no encoder or stream around it, so a
// difference can come only from what is carried from chunk to chunk.
TEST_F(ParakeetStream, ChunkByChunkDecodeEqualsTheWholeDecode) {
    Loaded l;
    load(l, write(rnnt()));
    const auralis::ParakeetDecoder& decoder = l.parakeet_model().decoder;
    const int32_t t = 24, d = 32;
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> frames(size_t(t) * d);
    for (float& v : frames) v = normal(rng);
    std::vector<auralis::DecodedToken> whole, chunked;
    ASSERT_EQ(auralis::transducer_greedy_decode(decoder, frames.data(), t, d, 1, whole), AURALIS_STATUS_OK);
    ASSERT_GE(whole.size(), 3u) << "the random frames should give tokens";
    // The predictor state and the last token pass from call to call; -1 means that no token has
    // been emitted yet. If either were reset at a chunk border, the tokens after it could differ
    // from the whole decode.
    auralis::PredictorState state;
    int32_t last = -1;
    int32_t offset = 0;
    // The uneven sizes add up to the 24 frames and include a chunk of a single frame.
    for (int32_t size : {7, 1, 9, 7}) {
        // The offset is used twice: to find the chunk's first row, and to number its tokens by
        // their frame in the whole clip.
        ASSERT_EQ(auralis::rnnt_stream_decode(decoder, frames.data() + size_t(offset) * d, size, d, state, last, offset,
                                              1, chunked),
                  AURALIS_STATUS_OK);
        offset += size;
    }
    ASSERT_EQ(chunked.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(chunked[i].id, whole[i].id);
        EXPECT_EQ(chunked[i].frame, whole[i].frame);
        EXPECT_NEAR(chunked[i].confidence, whole[i].confidence, 1e-6);
    }
    EXPECT_EQ(last, whole.back().id);
    // Frames whose width does not fit the decoder are refused, as reading them would misplace each
    // row after the first.
    EXPECT_EQ(auralis::rnnt_stream_decode(decoder, frames.data(), t, d - 1, state, last, 0, 1, chunked),
              AURALIS_STATUS_INVALID_ARGUMENT);

    Loaded tdt;
    load(tdt, write(rnnt(Head::kTdt)));
    // The decode function itself refuses a TDT head, with the same status that the stream's feed
    // returns for such a model.
    EXPECT_EQ(
        auralis::rnnt_stream_decode(tdt.parakeet_model().decoder, frames.data(), t, d, state, last, 0, 1, chunked),
        AURALIS_STATUS_NOT_IMPLEMENTED);
}

}  // namespace
