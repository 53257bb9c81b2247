// The Voxtral Realtime time conditioning: the sinusoidal embedding of a
// delay, the rescaled feed-forward norms of every decoder layer against a
// plain double-precision reference, an ada network that cancels its norm,
// and the per-delay cache of the session.
#include "arch/voxtral_realtime/voxtral_realtime_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "causal_lm_reference.h"
#include "graph_runner.h"
#include "voxtral_realtime_loaded.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

// A bound on the relative RMS error, so it does not depend on the size of the weights.
constexpr double kTolerance = 1e-4;

// norm_ffn_j * (1 + W2_j gelu(W1_j e)) for every layer j, layer-major.
ref::Values reference_scales(const vr::Model& m, int32_t delay) {
    const int64_t h = m.hparams.decoder.hidden_size, ada = m.hparams.time.ada_hidden;
    const ref::Values freq = lmref::tensor_values(m.weights.time_inv_freq);
    // Cosines fill the first half and sines the second, the order time_embedding uses as well.
    ref::Values e(size_t(h), 0.0);
    for (int64_t i = 0; i < h / 2; ++i) {
        e[size_t(i)] = std::cos(freq[size_t(i)] * delay);
        e[size_t(h / 2 + i)] = std::sin(freq[size_t(i)] * delay);
    }
    ref::Values out;
    for (const auto& layer : m.weights.decoder) {
        // Both linear maps are without bias: the first takes h values to ada, the second takes
        // them back to h.
        ref::Values hidden = ref::linear(lmref::tensor_values(layer.ada_linear_1_w), nullptr, e, h, ada);
        for (double& v : hidden) v = lmref::gelu(v);
        const ref::Values a = ref::linear(lmref::tensor_values(layer.ada_linear_2_w), nullptr, hidden, ada, h);
        const ref::Values norm = lmref::tensor_values(layer.norm_ffn_w);
        // Value k of layer j lands at index j * h + k, which is the layout of scale_all. An ada
        // output of 0 leaves the norm as it is.
        for (int64_t k = 0; k < h; ++k) out.push_back(norm[size_t(k)] * (1.0 + a[size_t(k)]));
    }
    return out;
}

TEST(VoxtralRealtimeTime, EmbeddingOfADelay) {
    const std::vector<float> freq{1.0f, 0.5f, 0.25f};
    // At delay 0 each angle is 0 whatever the frequency, so the cosines are 1 and the sines 0.
    EXPECT_EQ(vr::time_embedding(freq, 6, 0), (std::vector<float>{1, 1, 1, 0, 0, 0}));
    // A width of 7 has room for three pairs; the seventh value has no partner and stays 0.
    const std::vector<float> odd = vr::time_embedding(freq, 7, 2);
    ASSERT_EQ(odd.size(), 7u);
    EXPECT_EQ(odd[6], 0.0f);
    for (size_t i = 0; i < 3; ++i) {
        // For the frequency 0.5 at delay 2 the angle is 1, giving about 0.540 here and 0.841 three
        // places on.
        EXPECT_FLOAT_EQ(odd[i], float(std::cos(double(freq[i]) * 2.0))) << i;
        EXPECT_FLOAT_EQ(odd[3 + i], float(std::sin(double(freq[i]) * 2.0))) << i;
    }
}

TEST(VoxtralRealtimeTime, ScalesMatchTheReference) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // One session takes the three delays in turn, so the second and third must replace the scales
    // cached for the one before.
    for (int32_t delay : {0, 6, 30}) {
        ASSERT_EQ(vr::ada_scale(loaded.session(), loaded.model(), delay), AURALIS_STATUS_OK);
        EXPECT_EQ(loaded.session().ada.delay, delay);
        const std::vector<float> got = GraphRunner::values_of(loaded.session().ada.scale_all);
        EXPECT_LT(lmref::relative_rms(got, reference_scales(loaded.model(), delay)), kTolerance) << delay;
    }
}

TEST(VoxtralRealtimeTime, AnAdaNetworkOfMinusOneCancelsItsNorm) {
    // At delay 0 the embedding is eight ones and eight zeros: linear_1 of
    // 1/8 everywhere gives gelu(1) on each of the four hidden units.
    const double unit = 0.5 * (1.0 + std::erf(1.0 / std::sqrt(2.0)));
    fixture::ModelSpec description = vf::model_description();
    vf::set_f32(description, "dec.blocks.1.ada.linear_1.weight", fixture::Fill::constant(1.0f / 8.0f));
    // Each of the four hidden units is gelu(1), about 0.841. Four of them times -1 / (4 * 0.841)
    // sum to -1, so the factor 1 + a becomes 0.
    vf::set_f32(description, "dec.blocks.1.ada.linear_2.weight", fixture::Fill::constant(float(-1.0 / (4.0 * unit))));
    vf::Loaded loaded(description);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vr::ada_scale(loaded.session(), loaded.model(), 0), AURALIS_STATUS_OK);
    const std::vector<float> got = GraphRunner::values_of(loaded.session().ada.scale_all);
    // With 16 values per layer, indices 16 to 31 belong to layer 1, the one whose ada weights were
    // set.
    for (size_t k = 16; k < 32; ++k) EXPECT_NEAR(got[k], 0.0f, 1e-5) << k;
    // Layer 0 keeps its own weights; a value clearly off zero shows that the zeros above are not
    // just an unfilled tensor.
    EXPECT_GT(std::fabs(got[0]), 0.1f);
}

TEST(VoxtralRealtimeTime, TheSameDelayIsComputedOnce) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    vr::Session& session = loaded.session();
    ASSERT_EQ(vr::ada_scale(session, loaded.model(), 30), AURALIS_STATUS_OK);
    const ggml_tensor* first = session.ada.scale_all;
    // A forged value shows whether the second call recomputed.
    const float forged = 123.0f;
    // Overwrites only the first float. It survives the next call only if that call leaves the
    // tensor alone.
    ggml_backend_tensor_set(session.ada.scale_all, &forged, 0, sizeof forged);
    ASSERT_EQ(vr::ada_scale(session, loaded.model(), 30), AURALIS_STATUS_OK);
    // The same tensor as before, so the cached scales were not allocated anew either.
    EXPECT_EQ(session.ada.scale_all, first);
    EXPECT_EQ(GraphRunner::values_of(session.ada.scale_all)[0], forged);
    // A new delay must miss the cache: the recorded delay changes and the forged value is
    // overwritten.
    ASSERT_EQ(vr::ada_scale(session, loaded.model(), 6), AURALIS_STATUS_OK);
    EXPECT_EQ(session.ada.delay, 6);
    EXPECT_NE(GraphRunner::values_of(session.ada.scale_all)[0], forged);
}

}  // namespace
