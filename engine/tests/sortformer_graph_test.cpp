// The Sortformer step graph against a plain double-precision reference on
// the tiny random model (conformer blocks with full attention, projection,
// post-layer-norm transformer, speaker head), with and without fused
// attention and for one frame and an odd count; and the relative-position
// table.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer_model.h"
#include "base/threads.h"
#include "blocks/sortformer/sortformer_step_graph.h"
#include "fastconformer_reference.h"
#include "log_capture.h"
#include "sortformer_fixture.h"

namespace {

using ref::host;
using ref::Values;

// Recomputes the network in double precision from the loaded weights and compares it with the ggml
// graph run on the CPU. reference_step scales the input, runs the conformer blocks through the
// shared reference code, then the projection, reference_tf_block for each transformer block, and
// the head. run_step builds, allocates, fills and computes the real graph for the same input. Both
// return one row of speaker probabilities per frame. The position table that run_step feeds in has
// a test of its own.
Values relu(Values x) {
    for (double& v : x) v = std::max(v, 0.0);
    return x;
}

// One post-layer-norm block over T frames of width H.
Values reference_tf_block(const auralis::SortformerTfBlockWeights& w, const Values& x, int64_t h, int64_t heads,
                          int64_t ff) {
    // The frame count follows from the input size; d is the width of one head, 4 for width 8 and 2
    // heads.
    const int64_t t = int64_t(x.size()) / h, d = h / heads;
    const Values q = ref::linear(host(w.q_w), ref::maybe(host(w.q_b)), x, h, h);
    const Values k = ref::linear(host(w.k_w), ref::maybe(host(w.k_b)), x, h, h);
    const Values v = ref::linear(host(w.v_w), ref::maybe(host(w.v_b)), x, h, h);
    Values o(x.size(), 0.0);
    for (int64_t head = 0; head < heads; ++head) {
        for (int64_t i = 0; i < t; ++i) {
            std::vector<double> s(static_cast<size_t>(t));
            double top = -1e300, sum = 0.0;
            // Every frame attends to every other, with no mask for the past or the future.
            for (int64_t j = 0; j < t; ++j) {
                double dot = 0.0;
                for (int64_t c = 0; c < d; ++c)
                    dot += q[size_t(i * h + head * d + c)] * k[size_t(j * h + head * d + c)];
                s[size_t(j)] = dot / std::sqrt(double(d));
                top = std::max(top, s[size_t(j)]);
            }
            // Subtracting the largest score makes the largest exponent 0, so exp cannot overflow,
            // and the ratios stay the same. Scores 2 and 1 become 1 and 0.368 with sum 1.368,
            // giving weights 0.731 and 0.269.
            for (double& e : s) sum += (e = std::exp(e - top));
            for (int64_t j = 0; j < t; ++j) {
                for (int64_t c = 0; c < d; ++c)
                    o[size_t(i * h + head * d + c)] += s[size_t(j)] / sum * v[size_t(j * h + head * d + c)];
            }
        }
    }
    const Values a = ref::linear(host(w.out_w), ref::maybe(host(w.out_b)), o, h, h);
    // The residual is added first and the sum is then normalized; normalizing before the attention
    // would be a different network.
    const Values x1 = ref::layer_norm(ref::add(a, x), host(w.norm_1_w), ref::maybe(host(w.norm_1_b)), h);
    const Values f = ref::linear(host(w.ff_out_w), ref::maybe(host(w.ff_out_b)),
                                 relu(ref::linear(host(w.ff_in_w), ref::maybe(host(w.ff_in_b)), x1, h, ff)), ff, h);
    return ref::layer_norm(ref::add(f, x1), host(w.norm_2_w), ref::maybe(host(w.norm_2_b)), h);
}

Values reference_step(const auralis::SortformerNet& net, const std::vector<float>& concat) {
    const auralis::SortformerHparams& hp = net.hparams;
    const int64_t e = hp.d_model, h = hp.tf_d_model, s = hp.max_speakers;
    Values x(concat.begin(), concat.end());
    // The embeddings are scaled by the square root of the encoder width, a factor of 4 for width
    // 16, before the first block.
    for (double& v : x) v *= std::sqrt(double(e));
    for (const auralis::ConformerLayerWeights& w : net.encoder.blocks) {
        // The two -1 arguments leave the attention context unlimited on both sides.
        x = ref::reference_layer(w, x, e, hp.n_heads, hp.d_ff, hp.conv_kernel, -1, -1);
    }
    const auralis::SortformerHeadWeights& head = net.head;
    x = ref::linear(host(head.encoder_proj_w), ref::maybe(host(head.encoder_proj_b)), x, e, h);
    for (const auralis::SortformerTfBlockWeights& b : head.blocks)
        x = reference_tf_block(b, x, h, hp.tf_n_heads, hp.tf_d_ff);
    // ReLU is applied twice, to the transformer output before fc1 and again to the result of fc1.
    Values y = relu(ref::linear(host(head.fc1_w), ref::maybe(host(head.fc1_b)), relu(x), h, h));
    y = ref::linear(host(head.single_spk_head_w), ref::maybe(host(head.single_spk_head_b)), y, h, s);
    // Each speaker gets its own sigmoid, so a row need not sum to 1 and several speakers can be
    // active in one frame.
    for (double& v : y) v = ref::sigmoid(v);
    return y;
}

std::vector<float> run_step(const auralis::SortformerModel& m, const std::vector<float>& concat, int64_t f) {
    // The last argument turns data allocation off: the 8 MiB hold tensor and graph descriptions,
    // and the scheduler provides the memory for the values.
    ggml_context* ctx = ggml_init({size_t(8) << 20, nullptr, true});
    const auralis::SortformerNet& net = m.net;
    const auralis::SortformerStepGraph g = auralis::sortformer_build_stream_graph(
        ctx, net.hparams, net.encoder_hparams, net.encoder, net.head, m.backend_name.c_str(), f);
    // The function returns a value, so it cannot stop with a fatal assertion. Without a graph it
    // returns an empty vector, which the caller's size check rejects.
    EXPECT_NE(g.graph, nullptr);
    std::vector<float> out;
    if (g.graph != nullptr) {
        // The scheduler takes a pointer to non-const handles and the model is const, hence the
        // copy of the list.
        std::vector<ggml_backend_t> backends = m.devices.backends;
        ggml_backend_sched_t sched =
            ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 8192, false, true);
        // Must come before the inputs are set, since the input tensors have no memory until then.
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
        auralis::default_thread_count(sched, 1);  // a busy machine makes spinning workers slow
        std::vector<float> table, inv_freq;
        // Relative positions run from f - 1 down to -(f - 1), which makes 2f - 1 rows: 13 for 7
        // frames.
        auralis::sortformer_rel_pos_table(table, inv_freq, 2 * f - 1, net.hparams.d_model);
        // Copies as many bytes as the tensor holds, so concat must have at least f times d_model
        // values.
        ggml_backend_tensor_set(g.concat_in, concat.data(), 0, ggml_nbytes(g.concat_in));
        ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, ggml_nbytes(g.pos_emb_in));
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        // Speakers are the inner dimension, so the values come out frame by frame in the order of
        // reference_step.
        EXPECT_EQ(g.preds->ne[0], net.hparams.max_speakers);
        EXPECT_EQ(g.preds->ne[1], f);
        out.resize(size_t(ggml_nelements(g.preds)));
        // The result is copied out before the scheduler, which owns the memory behind it, is
        // freed.
        ggml_backend_tensor_get(g.preds, out.data(), 0, ggml_nbytes(g.preds));
        ggml_backend_sched_free(sched);
    }
    ggml_free(ctx);
    return out;
}

TEST(SortformerGraph, StepMatchesThePlainReference) {
    const std::string path = fixture::temp_folder("sortformer_graph") + "/tiny.gguf";
    sortformer_fixture::Geometry geometry;
    // Two conformer blocks instead of one, so the second works on the output of the first.
    geometry.layers = 2;
    sortformer_fixture::make_model(geometry).write(path);
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), &params, &model), AURALIS_STATUS_OK);
    const auto& m = *static_cast<const auralis::SortformerModel*>(model);
    const struct {
        int64_t frames;
        bool flash;
    } rows[] = {{1, true}, {7, true}, {20, true}, {20, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.frames << " frames, fused attention " << r.flash);
        // Set after the model is loaded, so the switch has to take effect when the graph is built
        // or run.
        log_capture::ScopedEnv flash("AURALIS_NO_FLASH", r.flash ? std::nullopt : std::optional<std::string>("1"));
        const std::vector<float> concat =
            fixture::fill_values(fixture::Fill::random(uint32_t(r.frames), 1.0f), size_t(16 * r.frames));
        const std::vector<float> got = run_step(m, concat, r.frames);
        const Values want = reference_step(m.net, concat);
        ASSERT_EQ(got.size(), want.size());
        // The graph works in single precision and the reference in double, so small differences
        // are expected.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
    }
    auralis_model_free(model);
    std::filesystem::remove(path);
}

TEST(SortformerGraph, RelativePositionTable) {
    std::vector<float> table, inv_freq;
    auralis::sortformer_rel_pos_table(table, inv_freq, 1, 6);
    EXPECT_EQ(table, (std::vector<float>{0, 1, 0, 1, 0, 1})) << "F 1: position 0 only";

    // Seven rows are 2 * 4 - 1. Width 5 has room for two sine and cosine pairs, hence two
    // frequencies, and one column is left over.
    auralis::sortformer_rel_pos_table(table, inv_freq, 7, 5);  // F 4, odd width
    ASSERT_EQ(table.size(), 35u);
    ASSERT_EQ(inv_freq.size(), 2u);
    for (int r = 0; r < 7; ++r) {
        for (int j = 0; j < 2; ++j) {
            // The frequency is 10000^(-2j / 5): 1 for j = 0 and about 0.025 for j = 1.
            const double freq = std::exp(double(2 * j) * (-std::log(10000.0) / 5.0));
            // Row r stands for position 3 - r, from 3 in the first row through 0 in the middle to
            // -3 in the last. Reversed rows would flip the sign of the sines but leave the cosines
            // alone, so the sine check is what fixes the direction.
            EXPECT_NEAR(table[size_t(r * 5 + 2 * j)], std::sin(double(3 - r) * freq), 1e-6) << r;
            EXPECT_NEAR(table[size_t(r * 5 + 2 * j + 1)], std::cos(double(3 - r) * freq), 1e-6) << r;
        }
        EXPECT_EQ(table[size_t(r * 5 + 4)], 0.0f) << "the last column of an odd width stays 0";
    }
}

}  // namespace
