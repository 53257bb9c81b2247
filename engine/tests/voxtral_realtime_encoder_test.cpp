// The Voxtral Realtime whole-clip encoder on the CPU against a plain
// double-precision reference of the same math on random weights (fused and
// soft-max attention, clip lengths that drop encoder frames before the
// projector, a window of one), its host mask, and the builder's refusals;
// and a clip longer than the whole-clip graph takes, encoded chunk by chunk
// into the embeddings the graph gives.
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_passes.h"
#include "causal_lm_reference.h"
#include "graph_runner.h"
#include "log_capture.h"
#include "runtime/compute_pass.h"
#include "voxtral_realtime_loaded.h"
#include "voxtral_realtime_reference.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

// Errors relative to the reference's size (root mean square).
constexpr double kTolerance = 1e-4;

// What one graph run gives back: the output values and the two frame counts the builder reports. A
// refused graph leaves all three empty or zero, which fails the callers' count checks.
struct Encoded {
    std::vector<float> out;
    int32_t T_enc = 0;
    int32_t n_audio = 0;
};

// Runs one whole-clip graph by hand: build, allocate, upload, compute, read back. The upload must
// come after the allocation, because the input tensors have no memory to write into before it. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Encoded encode(vf::Loaded& loaded, const std::vector<float>& mel, int32_t frames, int32_t window, bool flash) {
    vr::Session& session = loaded.session();
    const vr::Model& model = loaded.model();
    EXPECT_EQ(auralis::fresh_compute_context(&session, "test", size_t{64} << 20), AURALIS_STATUS_OK);
    const vr::EncoderGraph g = vr::encoder_graph(session.compute_ctx, model.weights, model.hparams, frames, flash);
    if (g.graph == nullptr) return {};
    EXPECT_EQ(auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "test", "test"),
              AURALIS_STATUS_OK);
    vr::upload_encoder_inputs(g, mel, model.hparams.encoder.num_mel_bins, window);
    EXPECT_EQ(auralis::compute_graph(&session, g.graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    return {GraphRunner::values_of(g.out), g.T_enc, g.n_audio};
}

// Two mel frames make one encoder frame and four of those make one audio token, both rounded down:
// 37 frames give 18 encoder frames and 4 tokens, so the last two encoder frames reach no token. 64
// frames divide evenly into 32 and 8.
TEST(VoxtralRealtimeEncoder, MatchesTheReferenceWithBothAttentionPaths) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    struct Case {
        int32_t frames, window, T_enc, n_audio;
    };
    // 10 frames drop the fifth encoder frame; 37 drop one and pass the window.
    for (const Case& c : std::vector<Case>{{10, 8, 5, 1}, {37, 8, 18, 4}, {37, 1, 18, 4}, {64, 8, 32, 8}}) {
        // The seed is the frame count, so both 37-frame cases encode identical features and differ
        // only in their window.
        const std::vector<float> mel = random_values(size_t(16 * c.frames), uint32_t(c.frames));
        // Computed once per case, outside the loop over `flash`, so both attention paths are held
        // to one set of reference values.
        const ref::Values want = voxtral_realtime_ref::encoder(loaded.model(), mel, c.frames, c.window);
        for (bool flash : {true, false}) {
            const Encoded got = encode(loaded, mel, c.frames, c.window, flash);
            EXPECT_EQ(got.T_enc, c.T_enc) << c.frames;
            EXPECT_EQ(got.n_audio, c.n_audio) << c.frames;
            EXPECT_LT(lmref::relative_rms(got.out, want), kTolerance)
                << "frames " << c.frames << " window " << c.window << " flash " << flash;
        }
    }
}

// One audio token needs four encoder frames. 5 and 7 mel frames halve to 2 and 3, which is too
// few; 4 mel frames are turned down earlier, by the check on the frame count itself, hence the
// different message.
TEST(VoxtralRealtimeEncoder, RefusesClipsWithoutAnAudioToken) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    struct Case {
        int32_t frames;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{{4, "voxtral_realtime encoder: invalid n_mel_frames=4"},
                                           {5, "voxtral_realtime encoder: T_enc=2 too small"},
                                           {7, "voxtral_realtime encoder: T_enc=3 too small"}}) {
        // A new capture for each case, so a line logged by an earlier case cannot satisfy the
        // check of a later one.
        log_capture::LogCapture log;
        ASSERT_EQ(auralis::fresh_compute_context(&loaded.session(), "test"), AURALIS_STATUS_OK);
        const vr::EncoderGraph g = vr::encoder_graph(loaded.session().compute_ctx, loaded.model().weights,
                                                     loaded.model().hparams, c.frames, true);
        EXPECT_EQ(g.graph, nullptr) << c.frames;
        EXPECT_EQ(g.out, nullptr) << c.frames;
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
}

// Runs two sequences through the batched attention at once and each one alone through the plain
// attention, in a single graph with shared weights, mask and positions. The results must agree, so
// nothing may leak from one sequence into the other.
TEST(VoxtralRealtimeEncoder, TheBatchedAttentionIsEachSequencesOwn) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const vr::Model& model = loaded.model();
    constexpr int64_t kWidth = 16, kT = 6, kB = 2;
    for (bool flash : {true, false}) {
        GraphRunner runner;
        ggml_tensor* a = runner.input(GGML_TYPE_F32, {kWidth, kT, kB}, random_values(size_t(kWidth * kT * kB), 21));
        std::vector<float> mask;
        // The runner takes its input values as floats, so the half-precision mask is widened here
        // and stored as F16 again by the tensor type. A window of 3 over 6 positions makes the
        // mask close off old positions as well as later ones.
        for (ggml_fp16_t v : vr::encoder_mask(int32_t(kT), 3)) mask.push_back(ggml_fp16_to_fp32(v));
        ggml_tensor* mask_in = runner.input(GGML_TYPE_F16, {kT, kT}, mask);
        ggml_tensor* positions = ggml_new_tensor_1d(runner.ctx(), GGML_TYPE_I32, kT);
        // This tensor is made without values; they are set in the callback given to run(), since
        // it has no memory until the graph is allocated.
        ggml_set_input(positions);
        const vr::EncoderAttentionShape shape = vr::encoder_attention_shape(model.hparams, flash);
        const vr::EncoderLayerWeights& w = model.weights.encoder[1];
        ggml_context* ctx = runner.ctx();
        ggml_tensor* batched = vr::encoder_attention_batched(ctx, a, w, positions, mask_in, shape);
        std::vector<ggml_tensor*> singles;
        for (int64_t b = 0; b < kB; ++b) {
            // Sequence b starts b * nb[2] bytes into the batch: 16 * 6 floats, or 384 bytes, for
            // the second one. ggml_cont copies the view into a tensor of its own.
            ggml_tensor* one = ggml_cont(ctx, ggml_view_2d(ctx, a, kWidth, kT, a->nb[1], size_t(b) * a->nb[2]));
            singles.push_back(vr::encoder_attention(ctx, one, w, positions, mask_in, shape));
        }
        const std::vector<int32_t> at = {0, 1, 2, 3, 4, 5};
        const auto out = runner.run({batched, singles[0], singles[1]},
                                    [&] { ggml_backend_tensor_set(positions, at.data(), 0, ggml_nbytes(positions)); });
        for (int64_t b = 0; b < kB; ++b) {
            const std::vector<float> part(out[0].begin() + b * kWidth * kT, out[0].begin() + (b + 1) * kWidth * kT);
            // out[0] is the batch and out[b + 1] the single run of sequence b. Two ggml results
            // are compared here, not ggml with the double-precision reference, so the bound is far
            // tighter than kTolerance.
            EXPECT_LT(lmref::relative_rms(part, out[size_t(b + 1)]), 1e-6) << "sequence " << b << " flash " << flash;
        }
    }
}

// The mask is row by row, one row per attending position: 0 leaves a position open and minus
// infinity closes it. With T 3 and window 2 the last row is closed, open, open. A window longer
// than the clip leaves a plain causal mask.
TEST(VoxtralRealtimeEncoder, TheMaskOpensTheWindowUpToEachPosition) {
    const float inf = -INFINITY;
    struct Case {
        int32_t T, window;
        std::vector<float> want;
    };
    for (const Case& c : std::vector<Case>{{3, 2, {0, inf, inf, 0, 0, inf, inf, 0, 0}},
                                           {3, 1, {0, inf, inf, inf, 0, inf, inf, inf, 0}},
                                           {2, 8, {0, inf, 0, 0}}}) {
        std::vector<float> got;
        for (ggml_fp16_t v : vr::encoder_mask(c.T, c.window)) got.push_back(ggml_fp16_to_fp32(v));
        EXPECT_EQ(got, c.want) << c.T << " " << c.window;
    }
}

// The first `frames` frames of band-major features of `all` frames.
std::vector<float> first_frames(const std::vector<float>& mel, int32_t mels, int32_t all, int32_t frames) {
    // Bands lie one after another, so a prefix of the vector would be whole bands instead of early
    // frames. With 2 bands of 3 frames, the first 2 frames are the values at 0, 1, 3 and 4.
    std::vector<float> part;
    for (int32_t b = 0; b < mels; ++b) {
        const auto band = mel.begin() + std::ptrdiff_t(b) * all;
        part.insert(part.end(), band, band + frames);
    }
    return part;
}

// The session's audio rows after the run's encoder pass over `mel`.
std::vector<float> encode_pass_rows(vr::Session& session, const vr::Model& model, const std::vector<float>& mel,
                                    int32_t frames, int32_t& n_audio) {
    // The pass takes its features from the session, so they are put there first. The rows are
    // returned as a copy, which lets a caller keep them while it runs the session again.
    session.mel = mel;
    n_audio = 0;
    EXPECT_EQ(vr::encode_pass(session, model, frames, n_audio), AURALIS_STATUS_OK) << frames << " frames";
    return session.audio_rows;
}

// Comparing with a shorter clip works only because an embedding does not depend on later frames.
// The fused case has 32776 frames and 4097 tokens, of which the first 1024 are compared; the plain
// case compares all 1025.
TEST(VoxtralRealtimeEncoder, AClipPastTheWholeClipGraphGivesItsEmbeddingsChunkByChunk) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    vr::Session& session = loaded.session();
    const vr::Model& model = loaded.model();
    // encode_pass is called directly here, without a run around it, so the test sets up the
    // scheduler itself.
    ASSERT_EQ(auralis::session_scheduler(&session, model.devices.backends, 16384, "test"), AURALIS_STATUS_OK);
    const int32_t mels = model.hparams.encoder.num_mel_bins, hidden = model.hparams.decoder.hidden_size;
    struct Case {
        bool flash;
        int32_t frames;  // four encoder frames (one audio token) past the whole-clip graph
        int32_t whole;   // the frames the fused whole-clip graph encodes beside them
    };
    // The fused graph encodes all of the plain path's clip, and the first
    // quarter of its own; the chunks slide the encoder cache many times.
    for (const Case& c : std::vector<Case>{{false, 2 * (4096 + 4), 2 * (4096 + 4)}, {true, 2 * (16384 + 4), 8192}}) {
        const std::vector<float> mel = random_values(size_t(mels) * size_t(c.frames), 77);
        session.flash_enc = c.flash;
        int32_t n_audio = 0;
        std::vector<float> got = encode_pass_rows(session, model, mel, c.frames, n_audio);
        EXPECT_EQ(n_audio, c.frames / 8) << "every whole audio token";
        ASSERT_EQ(got.size(), size_t(n_audio) * size_t(hidden));
        // The expected rows come from the fused path in both cases, also when the chunks ran with
        // the plain one.
        session.flash_enc = true;
        int32_t n_whole = 0;
        const std::vector<float> want =
            encode_pass_rows(session, model, first_frames(mel, mels, c.frames, c.whole), c.whole, n_whole);
        ASSERT_EQ(n_whole, c.whole / 8);
        // Keeps the leading rows that the whole-clip graph also encoded; for the plain case the
        // size does not change.
        got.resize(want.size());
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance) << "flash " << c.flash;
    }
}

}  // namespace
