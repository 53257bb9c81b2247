// The Cohere graphs of a tiny random model against the plain reference of
// cohere_reference.h (1e-4 relative RMS, F32 weights and caches): the
// encoder with its projection (the query bias fused and the batch norm
// folded at load, the reference using the raw tensors), the prompt pass's
// logits and log-probabilities, and one step through the one-token pass and
// the reusable step graph.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <span>

#include "arch/cohere/cohere_model.h"
#include "arch/encdec/encdec_graphs.h"
#include "arch/encdec/encdec_run.h"
#include "blocks/conformer/encoder_inputs.h"
#include "blocks/decoding/greedy.h"
#include "cohere_fixture.h"
#include "cohere_reference.h"
#include "runtime/compute_pass.h"

namespace {

using cohere_reference::Values;

constexpr double kTolerance = 1e-4;

std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

int32_t read_i32(const ggml_tensor* t) {
    int32_t v = 0;
    ggml_backend_tensor_get(t, &v, 0, sizeof(v));
    return v;
}

class CohereGraphs : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        folder_ = fixture::temp_folder("cohere_graph");
        options_.seed = 23;
        spec_ = cohere_fixture::make_cohere_file(options_);
        const std::string path = folder_ + "/model.gguf";
        spec_.write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = 1;
        sp.kv_type = AURALIS_KV_F32;
        ASSERT_EQ(auralis_session_init(model_, &sp, &session_), AURALIS_STATUS_OK);
    }
    void TearDown() override {
        auralis_session_free(session_);
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    auralis::EncDecSession& s() { return *static_cast<auralis::EncDecSession*>(session_); }
    const auralis::CohereModel& m() { return *static_cast<const auralis::CohereModel*>(model_); }
    cohere_reference::Geometry geometry() const {
        const auto& o = options_;
        return {o.d_model, o.heads, o.d_ff, o.kernel, o.channels, o.hidden, o.dec_heads, o.inner, true};
    }
    void run(ggml_cgraph* graph) {
        ASSERT_EQ(
            auralis::allocate_graph(&s(), m().devices.backends, auralis::kEncDecGraphNodes, graph, "test", "test"),
            AURALIS_STATUS_OK);
    }
    void compute(ggml_cgraph* graph) {
        ASSERT_EQ(auralis::compute_graph(&s(), graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }
    // The cross keys and values of `enc` [H, T] in a fresh cache.
    void fill_cross(const std::vector<float>& enc, int32_t t) {
        ASSERT_EQ(auralis::prepare_cache(s(), m(), t, 128, "test"), AURALIS_STATUS_OK);
        ASSERT_TRUE(auralis::new_compute_ctx(&s(), 4194304));
        const auralis::CrossKvGraph g = auralis::build_cross_kv_graph(s().compute_ctx, m(), s().cache, t, 1);
        ASSERT_NE(g.graph, nullptr);
        run(g.graph);
        ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, ggml_nbytes(g.encoder_out));
        compute(g.graph);
    }
    // The decoder pass over `tokens` at n_past; its graph stays in the context.
    auralis::DecoderPassGraph pass(const std::vector<int32_t>& tokens, int32_t n_past, int32_t t, bool argmax) {
        EXPECT_TRUE(auralis::new_compute_ctx(&s(), 4194304));
        const int32_t n = int32_t(tokens.size());
        auralis::DecoderPassGraph g =
            auralis::build_decoder_graph_kv(s().compute_ctx, m(), s().cache, n, n_past, t, argmax, GetParam());
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return g;
        run(g.graph);
        std::vector<int32_t> positions(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) positions[size_t(i)] = n_past + i;
        ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, ggml_nbytes(g.token_ids));
        ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, ggml_nbytes(g.pos_ids));
        if (g.causal_mask != nullptr) {
            std::vector<float> mask(size_t(n_past + n) * size_t(n), 0.0f);
            for (int32_t i = 0; i < n; ++i) {
                for (int32_t j = n_past + i + 1; j < n_past + n; ++j)
                    mask[size_t(i) * size_t(n_past + n) + size_t(j)] = -1e9f;
            }
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
        }
        compute(g.graph);
        return g;
    }

    std::string folder_;
    cohere_fixture::Options options_;
    fixture::ModelSpec spec_;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

TEST_P(CohereGraphs, EncoderWithProjectionMatchesTheUnfusedReference) {
    const int32_t frames = 40;
    const std::vector<float> mel = random_floats(size_t(frames) * 128, 5);
    ASSERT_TRUE(auralis::new_compute_ctx(&s(), 8388608));
    const auralis::EncDecEncoderGraph g =
        auralis::build_encdec_encoder(s().compute_ctx, m(), frames, auralis::kKvTypeF32);
    ASSERT_TRUE(g.usable());
    EXPECT_STREQ(ggml_get_name(g.output), "enc_dec_proj.out");
    EXPECT_STREQ(ggml_get_name(g.encoder.enc_final), "enc.final");
    run(g.encoder.graph);
    ggml_backend_tensor_set(g.encoder.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    const int64_t t = g.output->ne[1];
    std::vector<float> table, inv_freq;
    auralis::upload_attention_inputs(g.encoder, m().hp.encoder, t, std::span(&t, 1), false, table, inv_freq);
    compute(g.encoder.graph);
    EXPECT_EQ(g.output->ne[0], options_.hidden);
    EXPECT_EQ(t, 5);
    const Values want = cohere_reference::encoder(spec_, options_.enc_layers, geometry(), mel, frames);
    EXPECT_LT(ref::relative_rms(read(g.output), want), kTolerance);
}

TEST_P(CohereGraphs, PromptPassLogitsAndLogProbabilities) {
    const int32_t t = 7;
    const std::vector<float> enc = random_floats(size_t(t) * size_t(options_.hidden), 9);
    fill_cross(enc, t);
    const std::vector<int32_t> prompt = cohere_fixture::prompt_tokens("de");
    const auralis::DecoderPassGraph g = pass(prompt, 0, t, false);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.causal_mask, nullptr);
    const Values logits = cohere_reference::decoder_logits(spec_, options_.dec_layers, geometry(),
                                                           Values(enc.begin(), enc.end()), prompt);
    const int64_t v = g.logits->ne[0];
    EXPECT_LT(ref::relative_rms(read(g.logits_raw), logits), kTolerance);
    EXPECT_LT(ref::relative_rms(read(g.logits), cohere_reference::log_softmax(logits, v)), kTolerance);
}

TEST_P(CohereGraphs, StepArgmaxEqualsTheOneTokenPass) {
    const int32_t t = 6;
    const std::vector<float> enc = random_floats(size_t(t) * size_t(options_.hidden), 13);
    fill_cross(enc, t);
    std::vector<int32_t> tokens = cohere_fixture::prompt_tokens();
    pass(tokens, 0, t, false);
    // The next token of the sequence, through the one-token pass with its argmax.
    const int32_t next = 300;
    const auralis::DecoderPassGraph one = pass({next}, 10, t, true);
    ASSERT_NE(one.argmax, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    const int32_t pass_argmax = read_i32(one.argmax);
    tokens.push_back(next);
    const Values logits = cohere_reference::decoder_logits(spec_, options_.dec_layers, geometry(),
                                                           Values(enc.begin(), enc.end()), tokens);
    const int64_t v = one.logits->ne[0];
    const Values last(logits.end() - v, logits.end());
    EXPECT_LT(ref::relative_rms(read(one.logits), last), kTolerance);
    const std::vector<float> last_f(last.begin(), last.end());
    EXPECT_EQ(pass_argmax, auralis::argmax_f32(last_f.data(), int32_t(v)));

    // The reusable step graph over a window of 16 rows, row 10 written again.
    ASSERT_TRUE(auralis::new_compute_ctx(&s(), 8388608));
    const auralis::StepGraph step = auralis::build_step_graph(s().compute_ctx, m(), s().cache, 16, t, GetParam());
    ASSERT_NE(step.graph, nullptr);
    run(step.graph);
    std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i <= 10; ++i) mask[size_t(i)] = ggml_fp32_to_fp16(0.0f);
    const int32_t pos = 10;
    const int64_t row = 10;
    ggml_backend_tensor_set(step.token_id, &next, 0, sizeof(next));
    ggml_backend_tensor_set(step.pos_id, &pos, 0, sizeof(pos));
    ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof(row));
    ggml_backend_tensor_set(step.mask, mask.data(), 0, ggml_nbytes(step.mask));
    compute(step.graph);
    EXPECT_EQ(read_i32(step.argmax), pass_argmax);
}

TEST_P(CohereGraphs, BuildersRefuseWhatTheCacheCannotHold) {
    fill_cross(random_floats(size_t(5) * size_t(options_.hidden), 3), 5);
    ASSERT_TRUE(auralis::new_compute_ctx(&s(), 4194304));
    EXPECT_EQ(auralis::build_decoder_graph_kv(s().compute_ctx, m(), s().cache, 2, 127, 5, true, GetParam()).graph,
              nullptr);
    EXPECT_NE(auralis::build_decoder_graph_kv(s().compute_ctx, m(), s().cache, 1, 127, 5, true, GetParam()).graph,
              nullptr);
    ASSERT_TRUE(auralis::new_compute_ctx(&s(), 8388608));
    EXPECT_NE(auralis::build_step_graph(s().compute_ctx, m(), s().cache, 128, 5, GetParam()).graph, nullptr);
    EXPECT_EQ(auralis::build_step_graph(s().compute_ctx, m(), s().cache, 129, 5, GetParam()).graph, nullptr);
    EXPECT_EQ(auralis::build_step_graph(s().compute_ctx, m(), s().cache, 0, 5, GetParam()).graph, nullptr);
}

INSTANTIATE_TEST_SUITE_P(FlashAndSoftmax, CohereGraphs, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Flash" : "Softmax"; });

}  // namespace
