// The Moonshine Streaming graphs against a plain double-precision forward
// pass on random weights: the encoder (frame normalisation, compression,
// causal convolutions, sliding-window masks, padded heads, fused and
// explicit attention), the windowed encode against the whole one, the
// adapter, the cross keys and values of a stream's slices against the
// offline ones, and the decoder. Tolerance: relative RMS 1e-4 against the
// reference (single-precision graphs through a handful of layers), 1e-5
// between two roads of the engine over the same frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_adapter.h"
#include "arch/moonshine_streaming/moonshine_streaming_decoder.h"
#include "arch/moonshine_streaming/moonshine_streaming_encoder.h"
#include "arch/moonshine_streaming/moonshine_streaming_run.h"
#include "attention_reference.h"
#include "auralis.h"
#include "family/moonshine/moonshine_attention.h"
#include "log_capture.h"
#include "moonshine_streaming_loaded.h"
#include "moonshine_streaming_reference.h"
#include "runtime/compute_pass.h"

namespace {

namespace sf = moonshine_streaming_fixture;
namespace sr = moonshine_streaming_reference;
namespace mr = moonshine_reference;

constexpr double kTolerance = 1e-4;
constexpr double kSameMath = 1e-5;
constexpr int32_t kClip = 640;  // 80 frames of 8 samples: 20 encoder frames

std::vector<float> flat(const mr::Columns& columns) {
    std::vector<float> out;
    for (const auto& c : columns) out.insert(out.end(), c.begin(), c.end());
    return out;
}

double rms(const std::vector<float>& got, const mr::Columns& want) {
    const std::vector<float> w = flat(want);
    return ref::relative_rms(got, ref::Values(w.begin(), w.end()));
}

mr::Columns columns(const std::vector<float>& values, size_t width) {
    mr::Columns out;
    for (size_t t = 0; t * width < values.size(); ++t) {
        out.emplace_back(values.begin() + ptrdiff_t(t * width), values.begin() + ptrdiff_t((t + 1) * width));
    }
    return out;
}

std::vector<float> tensor_values(const ggml_tensor* t) {
    std::vector<float> out;
    EXPECT_TRUE(auralis::tensor_to_f32(t, out, "test"));
    return out;
}

TEST(MoonshineStreamingGeometry, FramesContextsBudgetsAndDumpedBlocks) {
    auralis::MoonshineStreamingHparams hp;
    hp.frame_len = 80;
    hp.dec_max_position_embeddings = 448;
    for (const auto& [samples, frames] : {std::pair{1600, 5}, {1680, 6}, {79, 0}, {0, 0}, {80, 1}}) {
        EXPECT_EQ(auralis::moonshine_streaming_encoder_frames(hp, samples), frames) << samples << " samples";
    }
    for (const auto& [frames, budget] : {std::pair{50, 30}, {500, 89}, {5000, 448}}) {
        EXPECT_EQ(auralis::moonshine_streaming_budget(hp, frames), budget) << frames << " frames";
    }
    hp.sliding_windows.clear();
    for (int i = 0; i < 6; ++i) hp.sliding_windows.insert(hp.sliding_windows.end(), {16, 4});
    EXPECT_EQ(auralis::moonshine_streaming_left_context(hp), 90);
    EXPECT_EQ(auralis::moonshine_streaming_right_context(hp), 18);
    std::vector<int32_t> dumped;
    for (int32_t i = 0; i < 24; ++i) {
        if (auralis::moonshine_streaming_dump_block(i, 24)) dumped.push_back(i);
    }
    EXPECT_EQ(dumped, (std::vector<int32_t>{0, 6, 12, 17, 23}));
    for (int32_t i = 0; i < 8; ++i) EXPECT_TRUE(auralis::moonshine_streaming_dump_block(i, 8));
    EXPECT_EQ(auralis::moonshine_rotary_dims(64, 0.8f), 50);
    EXPECT_EQ(auralis::moonshine_rotary_dims(64, 0.62f), 38);
}

TEST(MoonshineStreamingGeometry, WindowMasksAndTheWindowSetting) {
    std::vector<float> mask(16);
    auralis::moonshine_streaming_swa_mask(4, 2, 2, mask.data());
    const std::vector<int> seen{1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1};  // itself, one before, one after
    for (size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(mask[i] == 0.0f, seen[i] == 1) << "element " << i;
    for (const auto& [text, window] :
         {std::pair{"0", 1024}, {"abc", 1024}, {"", 1024}, {"2000000", 1024}, {"64", 64}, {"12x", 1024}}) {
        setenv("AURALIS_MOONSHINE_STREAMING_ENC_WINDOW", text, 1);
        EXPECT_EQ(auralis::moonshine_streaming_encoder_window(), window) << '"' << text << '"';
    }
    unsetenv("AURALIS_MOONSHINE_STREAMING_ENC_WINDOW");
    EXPECT_EQ(auralis::moonshine_streaming_encoder_window(), 1024);
}

class MoonshineStreamingGraphs : public sf::Loaded {
protected:
    void load(const fixture::ModelSpec& description) { ASSERT_EQ(Loaded::load(description), AURALIS_STATUS_OK); }
    size_t E() { return size_t(model().hparams.enc_d_model); }
    size_t D() { return size_t(model().hparams.dec_d_model); }

    std::vector<float> encode(const std::vector<float>& pcm) {
        std::vector<float> out;
        int32_t frames = 0;
        EXPECT_EQ(auralis::moonshine_streaming_encode(session(), model(), pcm.data(), int32_t(pcm.size()), false, out,
                                                      frames),
                  AURALIS_STATUS_OK);
        return out;
    }
    std::vector<float> adapt(const std::vector<float>& enc, int32_t first) {
        std::vector<float> out;
        EXPECT_EQ(auralis::moonshine_streaming_adapter(session(), model(), enc.data(), int32_t(enc.size() / E()), first,
                                                       false, out),
                  AURALIS_STATUS_OK);
        return out;
    }
    // The cache's cross keys and values, layer after layer.
    std::pair<std::vector<float>, std::vector<float>> cross_part() {
        return {tensor_values(session().kv.cross_k), tensor_values(session().kv.cross_v)};
    }
};

TEST_F(MoonshineStreamingGraphs, EncoderMatchesTheReference) {
    const std::vector<float> pcm = sf::clip(kClip);
    sf::Geometry padded;
    padded.pad_head_to = 16;  // heads of 8 widened to 16: the scale stays 1/sqrt(8)
    for (const sf::Geometry& geometry : {sf::Geometry{}, padded}) {
        SCOPED_TRACE(geometry.pad_head_to);
        load(sf::model_description(geometry));
        const mr::Columns want = sr::encoder(model(), pcm);
        ASSERT_EQ(want.size(), 20u);
        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "fused attention" : "explicit softmax");
            session().flash_enc = flash;
            EXPECT_LT(rms(encode(pcm), want), kTolerance);
        }
    }
}

TEST_F(MoonshineStreamingGraphs, WindowedEncodeEqualsTheWholeOne) {
    load(sf::model_description());
    const std::vector<float> pcm = sf::clip(1280 + 24, 5);  // 41 encoder frames, more than 8 + 10 + 2
    const std::vector<float> whole = encode(pcm);
    ASSERT_EQ(whole.size(), 41 * E());
    setenv("AURALIS_MOONSHINE_STREAMING_ENC_WINDOW", "8", 1);
    const std::vector<float> windowed = encode(pcm);
    unsetenv("AURALIS_MOONSHINE_STREAMING_ENC_WINDOW");
    EXPECT_LT(ref::relative_rms(windowed, whole), kSameMath);

    std::vector<float> out;
    int32_t frames = 0;
    EXPECT_EQ(auralis::encode_window(session(), model(), pcm.data(), 13, false, out, frames),
              AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST_F(MoonshineStreamingGraphs, AdapterAddsPositionsAndProjects) {
    for (bool projection : {false, true}) {
        SCOPED_TRACE(projection);
        load(sf::model_description(projection ? sf::wide_decoder(true) : sf::Geometry{}));
        const std::vector<float> enc = encode(sf::clip(kClip));
        EXPECT_LT(rms(adapt(enc, 3), sr::adapter(model(), columns(enc, E()), 3)), kTolerance);
    }
    // Such a file is refused at load; the adapter refuses such settings too.
    load(sf::model_description(sf::wide_decoder(true)));
    model().hparams.adapter_has_proj = false;
    std::vector<float> out;
    const std::vector<float> enc = encode(sf::clip(kClip));
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::moonshine_streaming_adapter(session(), model(), enc.data(), 20, 0, false, out),
              AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has("moonshine_streaming adapter: enc_h (16) != dec_h (24) but adapter_has_proj=false"));

    sf::Geometry long_table;
    long_table.positions = 224;
    load(sf::model_description(long_table));
    const std::vector<float> frames(40 * E(), 0.5f);
    EXPECT_EQ(auralis::moonshine_streaming_adapter(session(), model(), frames.data(), 40, 200, false, out),
              AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has("moonshine_streaming adapter: frames [200, 240) exceed the 224-entry position table"));
}

TEST_F(MoonshineStreamingGraphs, SlicesProjectedAndCommittedEqualTheOfflineCrossCache) {
    load(sf::model_description());
    auto& s = session();
    const std::vector<float> adapted = adapt(encode(sf::clip(768)), 0);  // 24 frames
    ASSERT_EQ(adapted.size(), 24 * D());
    ASSERT_EQ(auralis::moonshine_streaming_ensure_kv(s, model(), 24), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::moonshine_streaming_cross_fill(s, model(), adapted, 24), AURALIS_STATUS_OK);
    const auto offline = cross_part();

    const size_t layers = size_t(model().hparams.dec_n_layers);
    std::vector<std::vector<float>> k_rows(layers), v_rows(layers);
    int32_t first = 0;
    for (int32_t slice : {7, 5, 12}) {
        ASSERT_EQ(auralis::cross_kv_proj(s, model(), adapted.data() + size_t(first) * D(), slice, k_rows, v_rows),
                  AURALIS_STATUS_OK);
        first += slice;
    }
    auralis::moonshine_kv_cache_free(s.kv);
    ASSERT_EQ(auralis::moonshine_streaming_ensure_kv(s, model(), 24), AURALIS_STATUS_OK);
    EXPECT_FALSE(s.kv.cross_ready);
    ASSERT_EQ(auralis::cross_kv_commit(s, model(), 24, k_rows, v_rows), AURALIS_STATUS_OK);
    EXPECT_TRUE(s.kv.cross_ready);
    const auto streamed = cross_part();
    EXPECT_LT(ref::relative_rms(streamed.first, offline.first), kSameMath);
    EXPECT_LT(ref::relative_rms(streamed.second, offline.second), kSameMath);

    log_capture::LogCapture log;
    k_rows[1].resize(k_rows[1].size() - D());
    EXPECT_EQ(auralis::cross_kv_commit(s, model(), 24, k_rows, v_rows), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("moonshine_streaming cross_kv_commit: layer 1 size mismatch (K=368 V=384, expected 384)"));
    std::vector<std::vector<float>> one_layer(1);
    EXPECT_EQ(auralis::cross_kv_proj(s, model(), adapted.data(), 3, one_layer, v_rows),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("per-layer buffer size mismatch (got K=1 V=2, expected 2)"));
}

TEST_F(MoonshineStreamingGraphs, CachesTakeTheirTypeAndAreReusedForTheSameFrames) {
    load(sf::model_description());
    auto& s = session();
    for (const auto& [kv_type, type] :
         {std::pair{0, GGML_TYPE_F32}, {AURALIS_KV_F32, GGML_TYPE_F32}, {AURALIS_KV_F16, GGML_TYPE_F16}}) {
        auralis::moonshine_kv_cache_free(s.kv);
        s.kv_type = kv_type;
        ASSERT_EQ(auralis::moonshine_streaming_ensure_kv(s, model(), 50), AURALIS_STATUS_OK);
        EXPECT_EQ(s.kv.cross_k->type, type) << "kv_type " << kv_type;
        EXPECT_EQ(s.kv.self_v->type, type) << "kv_type " << kv_type;
    }
    ggml_backend_buffer_t buffer = s.kv.buffer;
    s.kv.n_past = s.kv.n_used = 9;
    s.kv.cross_ready = true;
    ASSERT_EQ(auralis::moonshine_streaming_ensure_kv(s, model(), 50), AURALIS_STATUS_OK);
    EXPECT_EQ(s.kv.buffer, buffer);
    EXPECT_EQ(s.kv.n_past, 0);
    EXPECT_FALSE(s.kv.cross_ready);
    ASSERT_EQ(auralis::moonshine_streaming_ensure_kv(s, model(), 51), AURALIS_STATUS_OK);
    EXPECT_EQ(s.kv.T_enc, 51);
    EXPECT_EQ(s.kv.n_ctx, 64);
    EXPECT_EQ(auralis::moonshine_streaming_ensure_kv(s, model(), 0), AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST_F(MoonshineStreamingGraphs, DecoderMatchesTheReferenceStepByStep) {
    const std::vector<int32_t> tokens{sf::kStart, 7, 21, 7, 33};
    load(sf::model_description());
    auto& s = session();
    const std::vector<float> adapted = adapt(encode(sf::clip(kClip)), 0);
    const mr::Columns want = mr::decoder_with_head(model(), columns(adapted, D()), tokens, model().weights.lm_head);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "fused attention" : "explicit softmax");
        ASSERT_EQ(auralis::moonshine_streaming_ensure_kv(s, model(), 20), AURALIS_STATUS_OK);
        ASSERT_EQ(auralis::moonshine_streaming_cross_fill(s, model(), adapted, 20), AURALIS_STATUS_OK);
        for (size_t i = 0; i < tokens.size(); ++i) {
            ASSERT_TRUE(auralis::new_compute_ctx(&s, 4u << 20));
            const auto g = auralis::moonshine_family_decoder_kv_graph(
                s.compute_ctx, auralis::moonshine_streaming_decoder_view(model()), s.kv, 1, int32_t(i), 20, false,
                flash);
            ASSERT_NE(g.result, nullptr);
            ASSERT_EQ(auralis::allocate_graph(&s, model().devices.backends, 16384, g.graph, "test", "test"), 0);
            const int32_t position = int32_t(i);
            ggml_backend_tensor_set(g.token_ids, &tokens[i], 0, sizeof(int32_t));
            ggml_backend_tensor_set(g.pos_ids, &position, 0, sizeof(int32_t));
            ASSERT_EQ(auralis::compute_graph(&s, g.graph, "test", "decoder", nullptr), 0);
            std::vector<float> got(static_cast<size_t>(ggml_nelements(g.result)));
            ggml_backend_tensor_get(g.result, got.data(), 0, got.size() * sizeof(float));
            EXPECT_LT(rms(got, {want[i]}), kTolerance) << "token " << i;
        }
    }
}

TEST_F(MoonshineStreamingGraphs, StepsWithAndWithoutDumpsAgreeAndTiesGoToTheLowerIndex) {
    auto steps = [&](bool dump, int32_t first_expected) {
        SCOPED_TRACE(dump ? "full graph, host scan" : "lean graph, argmax on the backend");
        auto& s = session();
        const std::vector<float> adapted = adapt(encode(sf::clip(kClip)), 0);
        ASSERT_EQ(auralis::moonshine_streaming_ensure_kv(s, model(), 20), AURALIS_STATUS_OK);
        ASSERT_EQ(auralis::moonshine_streaming_cross_fill(s, model(), adapted, 20), AURALIS_STATUS_OK);
        auralis::MoonshineStreamingStepState state{s, model(), 20, false};
        ASSERT_EQ(auralis::moonshine_streaming_decoder_step(state, 1, 0, sf::kStart, dump, nullptr), 0);
        EXPECT_EQ(state.token, first_expected);
        EXPECT_EQ(state.n_pos, 1);
        ASSERT_EQ(auralis::moonshine_streaming_decoder_step(state, 1, 1, 11, dump, nullptr), 0);
        EXPECT_EQ(state.token, sf::kEos);
        EXPECT_EQ(s.kv.n_past, 2);
    };
    load(sf::forced({10, 11}));
    steps(false, 10);
    steps(true, 10);

    auto& s = session();
    auralis::MoonshineStreamingStepState state{s, model(), 20, false};
    EXPECT_EQ(auralis::moonshine_streaming_decoder_step(state, 2, 0, sf::kStart, false, nullptr),
              AURALIS_STATUS_INVALID_ARGUMENT);
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::moonshine_streaming_decoder_step(state, 1, 64, 11, false, nullptr),
              AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has("moonshine_streaming decoder_kv: n_kv=65 exceeds n_ctx=64"));
    EXPECT_EQ(s.kv.n_past, 2);

    fixture::ModelSpec tied = sf::forced({10, 11});
    fixture::TensorSpec* head = tied.tensor("dec.lm_head.weight");
    std::vector<float> values = head->fill.values;
    std::copy(values.begin() + 10 * 16, values.begin() + 11 * 16, values.begin() + 7 * 16);  // 7 ties with 10
    head->fill = fixture::Fill::given(values);
    load(tied);
    steps(true, 7);
}

}  // namespace
