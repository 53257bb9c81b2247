// The Moonshine graphs against a plain double-precision forward pass on
// random weights: the encoder (stem with tanh, GroupNorm over all values and
// GELU, blocks with partial rotary attention, padded heads, fused and
// explicit attention), the full decoder pass over a prompt and token by
// token, and the step graph. Tolerance: relative RMS 1e-4 (single-precision
// graphs through a handful of layers).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_decoder.h"
#include "arch/moonshine/moonshine_hparams.h"
#include "arch/moonshine/moonshine_model.h"
#include "arch/moonshine/moonshine_run.h"
#include "attention_reference.h"
#include "auralis.h"
#include "family/moonshine/moonshine_attention.h"
#include "log_capture.h"
#include "moonshine_fixture.h"
#include "moonshine_reference.h"
#include "runtime/compute_pass.h"

namespace {

namespace mf = moonshine_fixture;
namespace mr = moonshine_reference;
using auralis::MoonshineModel;
using auralis::MoonshineSession;

constexpr double kTolerance = 1e-4;
constexpr int32_t kClip = 4000;  // 0.25 s: 30 encoder frames

// Joins the columns one after another, the order in which a ggml tensor [d, n] is read back, so
// got[t * d + i] lines up with columns[t][i].
std::vector<float> flat(const mr::Columns& columns) {
    std::vector<float> out;
    for (const auto& c : columns) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// The reference goes through float in flat() and is widened again here. That rounding is about
// 6e-8 relative, far below kTolerance, so it does not decide a comparison.
double rms(const std::vector<float>& got, const mr::Columns& want) {
    const std::vector<float> w = flat(want);
    return ref::relative_rms(got, ref::Values(w.begin(), w.end()));
}

// The helpers build on each other in the order load(), encode(), fill_cache(), full_pass().
// encode() leaves the frame count in session().n_enc, fill_cache() sizes and fills the cross part
// of the cache with it, and full_pass() runs against that cache.
class MoonshineGraphs : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("moonshine_graph"); }
    void TearDown() override {
        // The session was created from the model, so it is freed first. The folder goes last,
        // after the model that was loaded from it.
        auralis_session_free(session_);
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }

    void load(const fixture::ModelSpec& description) {
        auralis_session_free(session_);
        auralis_model_free(model_);
        // Cleared at once, so that a failed step below leaves null for TearDown() and not a
        // pointer to something already freed.
        session_ = nullptr;
        model_ = nullptr;
        // A test may load several geometries, so the counter gives each file a name of its own:
        // m0.gguf, m1.gguf and so on.
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        description.write(path);
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = AURALIS_BACKEND_CPU;
        ASSERT_EQ(auralis_model_load_file(path.c_str(), &params, &model_), AURALIS_STATUS_OK);
        const auralis_session_params session_params = mf::one_thread();
        ASSERT_EQ(auralis_session_init(model_, &session_params, &session_), AURALIS_STATUS_OK);
    }
    // The casts here and in session() are unchecked. They need a successful load() of a file of
    // the Moonshine family.
    MoonshineModel& model() { return *static_cast<MoonshineModel*>(model_); }
    MoonshineSession& session() { return *static_cast<MoonshineSession*>(session_); }

    std::vector<float> encode(const std::vector<float>& pcm) {
        std::vector<float> out;
        int32_t frames = 0;
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so does not
        // compile in a function that returns one. full_pass() uses EXPECT for the same reason.
        EXPECT_EQ(auralis::moonshine_encode(session(), model(), pcm.data(), int32_t(pcm.size()), "test", out, frames,
                                            nullptr),
                  AURALIS_STATUS_OK);
        // The cache and the decoder graphs take their encoder length from this field, so it has to
        // match the values returned here.
        session().n_enc = frames;
        return out;
    }

    // A cache of n_ctx positions whose cross part holds the encoder frames.
    void fill_cache(const std::vector<float>& enc, int32_t n_ctx) {
        const auto& hp = model().hparams;
        auto& s = session();
        ASSERT_TRUE(auralis::moonshine_kv_cache_init(s.kv, model().devices.primary, n_ctx, s.n_enc, hp.dec_d_model,
                                                     hp.dec_n_layers, auralis::kMoonshineCacheF32, "test"));
        ASSERT_TRUE(auralis::new_compute_ctx(&s, 4u << 20));
        const auto g = auralis::moonshine_cross_kv_graph(s.compute_ctx, model().weights, hp, s.kv, s.n_enc);
        ASSERT_NE(g.graph, nullptr);
        // The order is build, allocate, set the input, compute: a tensor has no memory to write to
        // before the graph is allocated. The cross keys and values end up in s.kv, where the later
        // decoder graphs find them.
        ASSERT_EQ(auralis::allocate_graph(&s, model().devices.backends, 16384, g.graph, "test", "test"), 0);
        ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
        ASSERT_EQ(auralis::compute_graph(&s, g.graph, "test", "cross", nullptr), 0);
    }

    // The full graph over `tokens` at n_past: log-probabilities [V, n].
    std::vector<float> full_pass(const std::vector<int32_t>& tokens, int32_t n_past, bool flash) {
        auto& s = session();
        const auto& hp = model().hparams;
        const int32_t n = int32_t(tokens.size());
        EXPECT_TRUE(auralis::new_compute_ctx(&s, 4u << 20));
        const auto g = auralis::moonshine_decoder_kv_graph(s.compute_ctx, model().weights, hp, s.kv, n, n_past, s.n_enc,
                                                           false, flash);
        // A refused graph has no result tensor, so nothing is allocated or computed and the caller
        // gets an empty vector.
        if (g.result == nullptr) return {};
        EXPECT_EQ(auralis::allocate_graph(&s, model().devices.backends, 16384, g.graph, "test", "test"), 0);
        std::vector<int32_t> positions(tokens.size());
        // Positions continue from the tokens already cached: one token at n_past = 3 gets position
        // 3, five tokens at n_past = 0 get 0 to 4.
        for (int32_t i = 0; i < n; ++i) positions[size_t(i)] = n_past + i;
        ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
        if (g.causal_mask != nullptr) {
            // One mask row per new token over all n_kv cache positions, closed at first. Row i is
            // opened up to its own position n_past + i. With n_past = 1 and n = 2, n_kv is 3: row
            // 0 opens columns 0 and 1, row 1 opens 0 to 2.
            const int32_t n_kv = n_past + n;
            std::vector<float> mask(size_t(n_kv * n), -1e9f);
            for (int32_t i = 0; i < n; ++i) {
                for (int32_t j = 0; j <= n_past + i; ++j) mask[size_t(i * n_kv + j)] = 0.0f;
            }
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        EXPECT_EQ(auralis::compute_graph(&s, g.graph, "test", "decoder", nullptr), 0);
        // V values per token, token after token, which is the layout flat() gives the reference
        // columns.
        std::vector<float> out(static_cast<size_t>(ggml_nelements(g.result)));
        ggml_backend_tensor_get(g.result, out.data(), 0, out.size() * sizeof(float));
        return out;
    }

    std::string folder_;
    int count_ = 0;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

TEST(MoonshineGeometry, FramesOfTheStem) {
    auralis::MoonshineHparams hp;
    hp.conv_kernel_sizes = {127, 7, 3};
    hp.conv_strides = {64, 3, 2};
    // Each layer gives (n - kernel) / stride + 1 frames, or none if n is below the kernel. 894
    // samples give 12, then 2 frames, too few for the last kernel of 3. 895 give 13, 3 and 1.
    // 16000 give 249, 81 and 40.
    const std::pair<int64_t, int32_t> cases[] = {{126, 0}, {127, 0}, {894, 0}, {895, 1}, {16000, 40}};
    for (const auto& [samples, frames] : cases) {
        EXPECT_EQ(auralis::moonshine_encoder_frames(hp, samples), frames) << samples << " samples";
    }
}

TEST(MoonshineGeometry, RotaryAndPaddedHeadSizes) {
    // The share of the head is cut down to an even whole number, as rotation works on pairs: 36 *
    // 0.9 = 32.4 gives 32.
    EXPECT_EQ(auralis::moonshine_rotary_dims(36, 0.9f), 32);
    EXPECT_EQ(auralis::moonshine_rotary_dims(40, 0.9f), 36);
    EXPECT_EQ(auralis::moonshine_rotary_dims(8, 0.5f), 4);
    EXPECT_EQ(auralis::moonshine_rotary_dims(12, 0.5f), 6);
    // The head size is rounded up to a multiple of the second argument, so 36 becomes 48 for 16. A
    // multiple of 0 turns padding off.
    EXPECT_EQ(auralis::moonshine_padded_head_dim(36, 16), 48);
    EXPECT_EQ(auralis::moonshine_padded_head_dim(36, 0), 36);
    auralis::MoonshineHparams hp;
    // The lengths are powers of two at or above the position cap. 448 is already a multiple of 64
    // and still has to become 512, while 64 stays as it is.
    for (const auto& [positions, length] : {std::pair{448, 512}, {40, 64}, {64, 64}, {65, 128}}) {
        hp.dec_max_position_embeddings = positions;
        EXPECT_EQ(auralis::moonshine_step_kv_length(hp), length) << positions;
    }
}

TEST_F(MoonshineGraphs, EncoderMatchesTheReference) {
    const std::vector<float> pcm = mf::clip(kClip);
    for (const mf::Geometry& geometry : {mf::Geometry{}, mf::padded_geometry()}) {
        SCOPED_TRACE(geometry.width);
        load(mf::model_description(geometry));
        const mr::Columns want = mr::encoder(model(), pcm);
        // Checks the frame count by itself before the values. Kernels 64, 3, 3 with strides 32, 2,
        // 2, for instance, turn 4000 samples into 124, 61 and then 30 frames.
        ASSERT_EQ(want.size(), 30u);
        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "fused attention" : "explicit softmax");
            // The attention road is a session setting read by the encoder, so one loaded model
            // serves both runs.
            session().flash_enc = flash;
            EXPECT_LT(rms(encode(pcm), want), kTolerance);
        }
    }
}

TEST_F(MoonshineGraphs, DecoderPassesMatchTheReference) {
    const std::vector<int32_t> tokens{mf::kStart, 7, 21, 7, 33};
    for (const mf::Geometry& geometry : {mf::Geometry{}, mf::padded_geometry()}) {
        SCOPED_TRACE(geometry.width);
        load(mf::model_description(geometry));
        const std::vector<float> enc = encode(mf::clip(kClip));
        mr::Columns frames;
        const size_t d = size_t(geometry.width);
        // Cuts the flat encoder output into one column of d values per frame. The reference
        // decoder gets the graph's own frames, so an encoder deviation does not count against the
        // decoder.
        for (size_t t = 0; t * d < enc.size(); ++t) frames.emplace_back(enc.begin() + t * d, enc.begin() + (t + 1) * d);
        const mr::Columns want = mr::decoder(model(), frames, tokens);
        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "fused attention" : "explicit softmax");
            // The cache is set up anew for each attention road, so the second does not start from
            // the self-attention rows of the first.
            fill_cache(enc, 16);
            EXPECT_LT(rms(full_pass(tokens, 0, flash), want), kTolerance) << "the whole prompt at once";
            for (size_t i = 0; i < tokens.size(); ++i) {  // the host-stepped road: one token per pass
                // Pass i gets only token i and takes the earlier ones from the cache, so an error
                // in storing or reading a row shows up at a later token. The result is compared
                // with the single reference column i.
                EXPECT_LT(rms(full_pass({tokens[i]}, int32_t(i), flash), {want[i]}), kTolerance) << "token " << i;
            }
        }
    }
}

TEST_F(MoonshineGraphs, StepGraphPicksTheFullPassArgmax) {
    const std::vector<int32_t> tokens{mf::kStart, 7, 21, 7, 33, 4};
    for (const mf::Geometry& geometry : {mf::Geometry{}, mf::padded_geometry()}) {
        SCOPED_TRACE(geometry.width);
        load(mf::model_description(geometry));
        const std::vector<float> enc = encode(mf::clip(kClip));
        fill_cache(enc, 16);
        const std::vector<float> full = full_pass(tokens, 0, true);
        // Has to equal the vocabulary size of the fixture, as it is the stride between the tokens'
        // rows in `full`.
        const size_t vocab = 40;
        auto& s = session();
        // The full pass has used the self-attention part, so the cache is set up again and the
        // step graph starts at token 0.
        fill_cache(enc, 16);
        ASSERT_TRUE(auralis::new_compute_ctx(&s, 8u << 20));
        // The graph is built and allocated once for a fixed length of 8 and run for each token.
        // Only its inputs change, and the 6 tokens fit within the length.
        const auto g = auralis::moonshine_build_step_graph(s.compute_ctx, model().weights, model().hparams, s.kv, 8,
                                                           s.n_enc, true);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_EQ(auralis::allocate_graph(&s, model().devices.backends, 16384, g.graph, "test", "test"), 0);
        // With a fixed length, slots not yet written are kept out by the mask: minus infinity
        // gives them zero weight in the softmax. Each step opens one more slot, so at p = 2 slots
        // 0 to 2 are open.
        std::vector<ggml_fp16_t> mask(8, ggml_fp32_to_fp16(-INFINITY));
        for (int32_t p = 0; p < int32_t(tokens.size()); ++p) {
            // The cache row index is 64-bit while the position is 32-bit, so the same number is
            // written from two variables of different size.
            const int64_t row = p;
            mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(g.token_id, &tokens[size_t(p)], 0, sizeof(int32_t));
            ggml_backend_tensor_set(g.pos_id, &p, 0, sizeof(int32_t));
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            ASSERT_EQ(auralis::compute_graph(&s, g.graph, "test", "step", nullptr), 0);
            int32_t picked = -1;
            ggml_backend_tensor_get(g.argmax, &picked, 0, sizeof(picked));
            // Row p starts at p * 40, so p = 3 covers 120 to 159. Log-softmax keeps the order of
            // the logits, so its largest entry is also the largest logit.
            const auto row_begin = full.begin() + std::ptrdiff_t(size_t(p) * vocab);
            EXPECT_EQ(picked, int32_t(std::max_element(row_begin, row_begin + std::ptrdiff_t(vocab)) - row_begin))
                << "position " << p;
        }
    }
}

TEST_F(MoonshineGraphs, RefusesPassesBeyondTheCache) {
    load(mf::model_description());
    const std::vector<float> enc = encode(mf::clip(kClip));
    fill_cache(enc, 8);
    auto& s = session();
    const auto& hp = model().hparams;
    ASSERT_TRUE(auralis::new_compute_ctx(&s, 4u << 20));
    // The edge that still fits: 5 cached plus 3 new tokens fill all 8 positions. One more cached
    // token makes 9 and is refused below.
    EXPECT_NE(
        auralis::moonshine_decoder_kv_graph(s.compute_ctx, model().weights, hp, s.kv, 3, 5, s.n_enc, true, true).result,
        nullptr);
    log_capture::LogCapture log;
    EXPECT_EQ(
        auralis::moonshine_decoder_kv_graph(s.compute_ctx, model().weights, hp, s.kv, 3, 6, s.n_enc, true, true).result,
        nullptr);
    EXPECT_TRUE(log.has("moonshine decoder_kv: n_kv=9 exceeds n_ctx=8")) << log.all();
    EXPECT_EQ(auralis::moonshine_build_step_graph(s.compute_ctx, model().weights, hp, s.kv, 9, s.n_enc, true).graph,
              nullptr);
    EXPECT_TRUE(log.has("moonshine step: max_n_kv=9 exceeds kv_cache.n_ctx=8")) << log.all();
    // Here the self-attention part has room, with one token at position 0. Only the encoder length
    // is one frame more than the cross part was made for.
    EXPECT_EQ(
        auralis::moonshine_decoder_kv_graph(s.compute_ctx, model().weights, hp, s.kv, 1, 0, s.n_enc + 1, true, true)
            .result,
        nullptr);
    EXPECT_TRUE(log.has("does not fit")) << log.all();
    EXPECT_EQ(
        auralis::moonshine_step_batched_graph(s.compute_ctx, model().weights, hp, s.kv, 8, s.n_enc, 1, false).graph,
        nullptr);
    EXPECT_TRUE(log.has("moonshine step(batched): requires flash path")) << log.all();
}

}  // namespace
