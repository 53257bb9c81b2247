// Steering one speaker's recognition: the masked mel rewrite, the keep list
// and its time map, the gathered encoder graph (kept frames, speaker and
// background masks in the speaker kernels) against a plain reference, and
// the diarizer's aligned chunks against the cache-aware encoder's.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "arch/parakeet/cache_aware_stream.h"
#include "arch/parakeet/multitalker_attribution.h"
#include "arch/parakeet/parakeet_encoder.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_multitalker.h"
#include "arch/parakeet/speaker_supervision.h"
#include "arch/parakeet/stream_encoder.h"
#include "blocks/conformer/encoder_inputs.h"
#include "blocks/sortformer/sortformer_stream.h"
#include "graph_runner.h"
#include "parakeet_fixture.h"
#include "parakeet_multitalker_fixture.h"
#include "parakeet_stream_support.h"

namespace {

using auralis::SpeakerProbabilities;
using auralis::SpeakerSupervision;

// Checks the speaker-steering helpers against values worked out by hand, then runs two encoder
// graphs on the CPU and compares their speaker-kernel output with a plain scalar computation. The
// graph tests share a fixture that owns model, session, ggml context and scheduler, and they keep
// one order: load, build, mark the tensors to read back, allocate, upload, compute, read. The
// reference starts from the pre-encoder frames of the same graph run, so a mismatch points at the
// gathering, the masks or the kernels and not at the subsampling.
TEST(ParakeetMultitalkerSupervision, MaskedModeBlanksTheFramesTheSpeakerIsSilentIn) {
    // Two mel rows of 20 frames; diarization frames of 8 mel frames: the
    // speaker speaks in frame 0, is silent in frame 1, and frame 2 lies past
    // its activity.
    SpeakerSupervision s;
    s.activity = {0.9f, 0.4f};
    const int32_t mels = 2, frames = 20;
    std::vector<float> mel(size_t(mels * frames));
    // Values run from 0.25 to 10 and none is zero, so the two cells cleared below are the only
    // exact zeros in the input.
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = 0.25f * float(i + 1);
    mel[3] = 0.0f;            // row 0, frame 3: active
    mel[frames + 10] = 0.0f;  // row 1, frame 10: silent
    const std::vector<float> original = mel;
    auralis::mask_speaker_mel(mel, mels, frames, s, 8);
    for (int32_t b = 0; b < mels; ++b) {
        for (int32_t j = 0; j < frames; ++j) {
            SCOPED_TRACE(testing::Message() << "row " << b << " frame " << j);
            const float before = original[size_t(b * frames + j)], after = mel[size_t(b * frames + j)];
            // An exact zero takes the fill value whether its frame is active or silent, while
            // other cells of a silent frame become 0. The two rules must not chain: if blanking
            // came first and its zeros were then filled, row 0 frame 10 would end at the fill and
            // not at 0.
            if (before == 0.0f) {
                EXPECT_FLOAT_EQ(after, -16.635532f);
            } else {
                EXPECT_EQ(after, j < 8 ? before : 0.0f);
            }
        }
    }
}

TEST(ParakeetMultitalkerSupervision, TheKeepListCoversTheChunksThatSeeTheSpeech) {
    // Ten chunks of 4 frames.
    struct Case {
        const char* name;
        // Both bounds are inclusive diarization frames, while the expected lists come from the
        // half-open range helper below.
        int32_t first_active, last_active;
        std::vector<int32_t> keep;
    };
    const auto range = [](int32_t from, int32_t to) {
        std::vector<int32_t> v;
        for (int32_t i = from; i < to; ++i) v.push_back(i);
        return v;
    };
    // Holds 36 to 40. Index 40 does not exist in a 40-frame clip, so a caller has to trim the list
    // before it gathers frames.
    const std::vector<int32_t> last = range(36, 41);
    const Case cases[] = {
        {"only in chunk 3", 12, 15, range(12, 20)},
        {"one frame of chunk 0", 0, 0, range(0, 8)},
        {"in the last chunk, one index past the frames", 36, 39, last},
    };
    // In the first two cases the chunk with speech and the one after it are kept: speech in frames
    // 12 to 15 keeps 12 to 19, and a single frame at 0 keeps 0 to 7.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> p(40 * 2, 0.0f);
        // Probabilities are interleaved by frame, two speakers each, so f * 2 + 1 is speaker 1.
        // Speaker 0 stays at zero throughout and must get an empty list.
        for (int32_t f = c.first_active; f <= c.last_active; ++f) p[size_t(f * 2 + 1)] = 0.9f;
        const SpeakerProbabilities probs{p.data(), 40, 2};
        EXPECT_EQ(auralis::speaker_keep_list(probs, 1, 4), c.keep);
        EXPECT_TRUE(auralis::speaker_keep_list(probs, 0, 4).empty());
    }
    // Trimming drops index 40 and leaves 36 to 39, the frames that can be gathered.
    EXPECT_EQ(auralis::frames_below(last, 40), range(36, 40));
}

TEST(ParakeetMultitalkerSupervision, KeptTimesMapBackToTheClip) {
    auralis::SpeakerResult r;
    r.tokens.resize(3);
    r.tokens[0].start_ms = 0, r.tokens[0].end_ms = 80;
    r.tokens[1].start_ms = 320, r.tokens[1].end_ms = 400;
    r.tokens[2].start_ms = 560, r.tokens[2].end_ms = 900;  // past the kept frames
    r.words.resize(1);
    r.words[0].start_ms = 80, r.words[0].end_ms = 160;
    r.segments.resize(1);
    r.segments[0].start_ms = 0, r.segments[0].end_ms = 0;
    // At 80 ms a frame, a start time picks a position in this list and takes that clip frame's
    // time: 320 ms is position 4, clip frame 30, so 2400 ms. The jump from 15 to 30 shows that a
    // constant offset would not do.
    const std::vector<int32_t> keep{12, 13, 14, 15, 30, 31};
    auralis::map_kept_times(r, keep, 80.0);
    EXPECT_EQ(r.tokens[0].start_ms, 960);
    EXPECT_EQ(r.tokens[0].end_ms, 1040);
    EXPECT_EQ(r.tokens[1].start_ms, 2400);
    EXPECT_EQ(r.tokens[1].end_ms, 2480);
    // A start of 560 ms is position 7 of a six-entry list. It is held at the last kept frame, 31,
    // which gives 2480 ms, and the end at 900 ms becomes the end of that frame, 32 * 80 = 2560.
    EXPECT_EQ(r.tokens[2].start_ms, 2480);
    EXPECT_EQ(r.tokens[2].end_ms, 2560);
    EXPECT_EQ(r.words[0].start_ms, 1040);
    EXPECT_EQ(r.words[0].end_ms, 1120);
    EXPECT_EQ(r.segments[0].start_ms, 960);
    // The segment has zero length before mapping, yet its end becomes 1040 ms, one frame after its
    // start at 960, so a mapped span covers at least one frame.
    EXPECT_EQ(r.segments[0].end_ms, 1040);
}

TEST(ParakeetMultitalkerSupervision, TheDiarizerChunksAreTheCacheAwareEncodersChunks) {
    auralis::ParakeetHparams hp;
    hp.subsampling_factor = 8;
    hp.att_context_left = 70;
    hp.att_context_right = 13;
    hp.sampling_frames_first = 1;
    hp.pre_encode_cache_size = 9;
    hp.drop_extra_pre_encoded = 2;
    const auralis::SortformerStreamConfig config = auralis::aligned_diarizer_config(auralis::SortformerHparams{}, hp);
    const auralis::CacheAwareGeometry geo = auralis::cache_aware_geometry(hp, 70, 13);
    const int32_t n = 1000;
    auralis::ChunkWindow w = auralis::sortformer_chunk_window(config, 8, n, 0);
    // The first window has no earlier mel frames to reuse, so it has its own length and drop
    // count. Later windows are checked against the regular ones.
    EXPECT_EQ(w.begin, 0);
    EXPECT_EQ(w.end, geo.first_chunk);
    EXPECT_EQ(w.drop, geo.first_drop);
    // Each window's end is the next window's start, so the new frames join up with neither gap nor
    // overlap until all 1000 are covered.
    for (int32_t start = w.end; start < n; start = w.end) {
        SCOPED_TRACE(start);
        w = auralis::sortformer_chunk_window(config, 8, n, start);
        // A later window reaches back before its start by the frames the encoder feeds beyond a
        // chunk, its repeated mel context.
        EXPECT_EQ(w.begin, start - (geo.input - geo.chunk));
        // The last window is cut at the end of the clip, and its drop count stays that of a full
        // one.
        EXPECT_EQ(w.end, std::min(n, start + geo.chunk));
        EXPECT_EQ(w.stop, w.end);
        EXPECT_EQ(w.drop, geo.drop);
    }
}

// The speaker kernels' plain reference on one frame x of width d.
struct KernelReference {
    int64_t d = 0;
    // The w and b pairs are the speaker kernel's two layers, the bw and bb pairs the background
    // kernel's, with the digit taken from the tensor name. Weights are flat with one row per
    // output.
    std::vector<float> w0, b0, w3, b3, bw0, bb0, bw3, bb3;

    // Computes b + W x, with the output width taken from b and the row stride from x. ReLU is
    // applied to an output only after its sum is complete.
    static std::vector<float> affine(const std::vector<float>& w, const std::vector<float>& b,
                                     const std::vector<float>& x, bool relu) {
        std::vector<float> y(b);
        for (size_t o = 0; o < y.size(); ++o) {
            for (size_t i = 0; i < x.size(); ++i) y[o] += w[o * x.size() + i] * x[i];
            if (relu) y[o] = std::max(y[o], 0.0f);
        }
        return y;
    }
    // One masked residual step: x + L2(relu(L1(mask * x))). The mask scales the kernel's input,
    // not its result, so a mask of 0 still adds what the biases alone produce and does not leave x
    // unchanged.
    static void step(std::vector<float>& x, float mask, const std::vector<float>& wa, const std::vector<float>& ba,
                     const std::vector<float>& wb, const std::vector<float>& bb) {
        // The mask goes on a copy because the residual sum below needs the unmasked x.
        std::vector<float> in(x);
        for (float& v : in) v *= mask;
        const std::vector<float> y = affine(wb, bb, affine(wa, ba, in, true), false);
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }
    // The background step works on the speaker step's result, so swapping the two would change the
    // output.
    std::vector<float> apply(std::vector<float> x, float speaker, float background) const {
        step(x, speaker, w0, b0, w3, b3);
        step(x, background, bw0, bb0, bw3, bb3);
        return x;
    }
};

// Takes the weights from the file description and not from the loaded model, so the comparison
// also covers how the loader reads and lays out these tensors.
KernelReference kernel_reference(const parakeet_fixture::ParakeetFile& f) {
    KernelReference r;
    r.w0 = f.stored_values("enc.spk_kernel.0.0.weight"), r.b0 = f.stored_values("enc.spk_kernel.0.0.bias");
    r.w3 = f.stored_values("enc.spk_kernel.0.3.weight"), r.b3 = f.stored_values("enc.spk_kernel.0.3.bias");
    r.bw0 = f.stored_values("enc.bg_spk_kernel.0.0.weight"), r.bb0 = f.stored_values("enc.bg_spk_kernel.0.0.bias");
    r.bw3 = f.stored_values("enc.bg_spk_kernel.0.3.weight"), r.bb3 = f.stored_values("enc.bg_spk_kernel.0.3.bias");
    return r;
}

// Frame `frame` of d channels of a [d, T] tensor's values.
std::vector<float> frame_of(const std::vector<float>& values, size_t frame, int64_t d) {
    // ggml stores the first dimension contiguously, so the d channels of a frame lie side by side,
    // starting at frame * d.
    return {values.begin() + std::ptrdiff_t(frame * size_t(d)),
            values.begin() + std::ptrdiff_t((frame + 1) * size_t(d))};
}

class ParakeetMultitalkerGraph : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("parakeet_multitalker_graph"); }
    // The scheduler and the graph context go before the model whose backends and weights they
    // refer to, and the session goes before the model it was opened on.
    void TearDown() override {
        if (sched_ != nullptr) ggml_backend_sched_free(sched_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        auralis_session_free(session_);
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    const auralis::ParakeetModel& load(const parakeet_fixture::ParakeetFile& f) {
        const std::string path = folder_ + "/m.gguf";
        f.write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        EXPECT_EQ(auralis_session_init(model_, nullptr, &session_), AURALIS_STATUS_OK);
        // With no_alloc set, the 64 MiB hold only tensor and graph descriptions. Tensor data gets
        // its memory from the scheduler in allocate.
        ctx_ = ggml_init({64 * 1024 * 1024, nullptr, true});
        return *static_cast<const auralis::ParakeetModel*>(model_);
    }
    // Call it once per test, after the outputs are marked and before any upload: inputs have no
    // memory until the scheduler has placed the graph.
    bool allocate(const auralis::ParakeetModel& model, ggml_cgraph* graph) {
        std::vector<ggml_backend_t> backends = model.devices.backends;
        sched_ = ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 8192, false, true);
        return ggml_backend_sched_alloc_graph(sched_, graph);
    }
    std::string folder_;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
};

TEST_F(ParakeetMultitalkerGraph, TheGatheredEncoderKeepsTheListedFramesAndMasksTheKernels) {
    const int64_t d = 32;
    parakeet_fixture::Options o;
    o.layers = 1;
    const parakeet_fixture::ParakeetFile f =
        parakeet_multitalker_fixture::with_speaker_kernels(parakeet_fixture::make_parakeet_file(o), d);
    const auralis::ParakeetModel& model = load(f);
    ASSERT_NE(model_, nullptr);

    // The subsampling and the speaker kernels alone: without blocks the
    // kernels' output is the encoder's.
    auralis::ParakeetWeights weights = model.weights;
    // Clears the blocks in a local copy of the weights, so the loaded model keeps its layer.
    weights.blocks.clear();
    const int32_t n_frames = 64;
    const std::vector<int32_t> keep{1, 2, 3, 6, 7};
    // The gate fixes only the number of kept frames in the graph. The indices themselves are
    // uploaded before the compute.
    const auralis::SpeakerGate gate{int32_t(keep.size())};
    const auralis::ParakeetEncoderGraph g = auralis::build_parakeet_encoder(
        ctx_, weights, model.hparams, n_frames, auralis::attention_element_type(0), "CPU", 1, false, nullptr, &gate);
    ASSERT_TRUE(g.encoder.usable());
    ASSERT_NE(g.keep_in, nullptr);
    ASSERT_NE(g.spk_mask_in, nullptr);
    ASSERT_NE(g.bg_mask_in, nullptr);
    // Marked before allocation, because the allocator may otherwise reuse this buffer for later
    // nodes and the values read back would be overwritten.
    ggml_set_output(g.encoder.pre_encode_out);
    ASSERT_TRUE(allocate(model, g.encoder.graph));

    const int64_t t_pre = g.encoder.pre_encode_out->ne[1];
    ASSERT_EQ(t_pre, 8);
    auralis::upload_values(g.encoder.mel_in, random_values(size_t(n_frames * o.mels), 17));
    // A speaker list longer than the frames gives its last eight values; a
    // background list shorter than them fills their end.
    const std::vector<float> activity{9, 9, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    const std::vector<float> background{1, 0, 1, 1, 0};
    // The mask is lined up with all 8 frames first and then picked by the keep list: frames 1, 2,
    // 3, 6 and 7 get 0.2, 0.3, 0.4, 0.7 and 0.8.
    auralis::upload_speaker_mask(g.spk_mask_in, activity, 1.0f, t_pre, keep);
    auralis::upload_speaker_mask(g.bg_mask_in, background, 0.0f, t_pre, keep);
    ggml_backend_tensor_set(g.keep_in, keep.data(), 0, keep.size() * sizeof(int32_t));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched_, g.encoder.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> pre = GraphRunner::values_of(g.encoder.pre_encode_out);
    const std::vector<float> out = GraphRunner::values_of(g.encoder.output);
    ASSERT_EQ(out.size(), size_t(d) * keep.size());

    const KernelReference ref = kernel_reference(f);
    const std::vector<float> speaker_mask{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    // The five background values sit at frames 3 to 7, with the fill 0 before them.
    const std::vector<float> background_mask{0, 0, 0, 1, 0, 1, 1, 0};
    for (size_t k = 0; k < keep.size(); ++k) {
        // The pre-encoder output and the masks are indexed by the original frame, the encoder
        // output by position in the keep list. For k = 3 that is frame 6, with speaker mask 0.7
        // and background mask 1.
        const auto frame = size_t(keep[k]);
        const std::vector<float> expected =
            ref.apply(frame_of(pre, frame, d), speaker_mask[frame], background_mask[frame]);
        const std::vector<float> got = frame_of(out, k, d);
        for (int64_t i = 0; i < d; ++i) EXPECT_NEAR(got[size_t(i)], expected[size_t(i)], 1e-5) << k << ", " << i;
    }
}

TEST_F(ParakeetMultitalkerGraph, TheStreamEncoderMasksTheKernelsOverTheChunk) {
    const int64_t d = 32;
    const parakeet_fixture::ParakeetFile f =
        parakeet_multitalker_fixture::with_speaker_kernels(parakeet_stream_support::equivalence_model(), d);
    const auralis::ParakeetModel& model = load(f);
    ASSERT_NE(model_, nullptr);
    auto& session = *static_cast<auralis::ParakeetSession*>(session_);
    // The caches must exist before the graph is built, since the graph takes its cache inputs from
    // the session's tensors.
    ASSERT_EQ(auralis::init_caches(session, model), AURALIS_STATUS_OK);
    const auralis::StreamCaches& caches = session.stream.cache_aware.caches;
    auralis::StreamCacheIO io;
    io.channel_in = caches.channel;
    io.time_in = caches.time;
    const int32_t t_in = 41;
    const auralis::StreamEncoderGraph built = auralis::build_fastconformer_stream_encoder(
        ctx_, model.weights, model.hparams, t_in, 0, io, auralis::attention_element_type(0), "CPU", true);
    const auralis::EncoderGraph& g = built.encoder.encoder;
    ASSERT_TRUE(g.usable());
    ASSERT_NE(built.encoder.spk_mask_in, nullptr);
    ASSERT_NE(built.encoder.bg_mask_in, nullptr);
    // The blocks stay in this graph, so the encoder's output cannot be compared with the kernels
    // alone. The tensor right after the kernels is fetched by name.
    ggml_tensor* injected = ggml_graph_get_tensor(g.graph, "enc.pre_encode.spk_injected");
    ASSERT_NE(injected, nullptr);
    ggml_set_output(injected);
    ggml_set_output(g.pre_encode_out);
    ASSERT_TRUE(allocate(model, g.graph));
    auralis::upload_values(g.mel_in, random_values(size_t(t_in * 16), 23));
    // Two frames of activity: the rest of the chunk takes the fills.
    const float speaker[2] = {0.3f, 0.9f}, background[2] = {1.0f, 0.0f};
    // Values here start at the chunk's first frame, unlike the offline mask, which lines up with
    // the end. Frames 0 and 1 take the given values, later ones 1 for the speaker and 0 for the
    // background.
    auralis::upload_stream_speaker_mask(built.encoder.spk_mask_in, speaker, 2, 1.0f);
    auralis::upload_stream_speaker_mask(built.encoder.bg_mask_in, background, 2, 0.0f);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched_, g.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> pre = GraphRunner::values_of(g.pre_encode_out);
    const std::vector<float> out = GraphRunner::values_of(injected);
    const auto t = size_t(built.frames);
    // With two frames or fewer no fill value would be used, and the check below would prove
    // nothing about them.
    ASSERT_GT(t, 2u);
    ASSERT_EQ(out.size(), size_t(d) * t);
    const KernelReference ref = kernel_reference(f);
    for (size_t k = 0; k < t; ++k) {
        const std::vector<float> expected =
            ref.apply(frame_of(pre, k, d), k < 2 ? speaker[k] : 1.0f, k < 2 ? background[k] : 0.0f);
        const std::vector<float> got = frame_of(out, k, d);
        for (int64_t i = 0; i < d; ++i) EXPECT_NEAR(got[size_t(i)], expected[size_t(i)], 1e-5) << k << ", " << i;
    }
}

}  // namespace
