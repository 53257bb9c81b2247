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
#include "blocks/conformer/encoder_inputs.h"
#include "blocks/decoding/greedy.h"
#include "cohere_fixture.h"
#include "cohere_graph_harness.h"
#include "cohere_reference.h"
#include "family/encdec/encdec_graphs.h"
#include "family/encdec/encdec_run.h"
#include "runtime/compute_pass.h"

namespace {

using cohere_reference::Values;

using encdec_graphs::kTolerance;
using encdec_graphs::random_floats;
using encdec_graphs::read;
using encdec_graphs::read_i32;

// Each test gets a freshly loaded tiny model. The fixture keeps options_ and spec_ beside it
// because the reference computes from the raw tensors of the same description, not from the loaded
// weights.
class CohereGraphs : public encdec_graphs::Harness {
protected:
    // A failed ASSERT inside load() returns only from load(), but GoogleTest skips the test body
    // after a fatal failure in SetUp, so the tests may take s() and m() as valid.
    void SetUp() override {
        options_.seed = 23;
        spec_ = cohere_fixture::make_cohere_file(options_);
        load(spec_);
    }
    // The initialiser is positional, so its order has to follow the fields of Geometry.
    cohere_reference::Geometry geometry() const {
        const auto& o = options_;
        return {o.d_model, o.heads, o.d_ff, o.kernel, o.channels, o.hidden, o.dec_heads, o.inner, true};
    }

    cohere_fixture::Options options_;
    fixture::ModelSpec spec_;
};

TEST_P(CohereGraphs, EncoderWithProjectionMatchesTheUnfusedReference) {
    const int32_t frames = 40;
    const std::vector<float> mel = random_floats(size_t(frames) * 128, 5);
    const auralis::EncDecEncoderGraph g = encode(mel, frames);
    // encode() reports problems with EXPECT and may still return an unusable graph; stopping here
    // keeps the reads below off missing tensors.
    ASSERT_TRUE(g.usable());
    EXPECT_STREQ(ggml_get_name(g.output), "enc_dec_proj.out");
    EXPECT_STREQ(ggml_get_name(g.encoder.enc_final), "enc.final");
    EXPECT_EQ(g.output->ne[0], options_.hidden);
    // 40 mel frames become 5 encoder frames, a reduction by 8.
    EXPECT_EQ(g.output->ne[1], 5);
    const Values want = cohere_reference::encoder(spec_, options_.enc_layers, geometry(), mel, frames);
    EXPECT_LT(ref::relative_rms(read(g.output), want), kTolerance);
}

TEST_P(CohereGraphs, PromptPassLogitsAndLogProbabilities) {
    const int32_t t = 7;
    const std::vector<float> enc = random_floats(size_t(t) * size_t(options_.hidden), 9);
    // The decoder takes its cross keys and values from the session's cache, so this must run
    // before pass(). Random values stand in for encoder output, which keeps encoder errors out of
    // this test.
    fill_cross(enc, t);
    const std::vector<int32_t> prompt = cohere_fixture::prompt_tokens("de");
    const auralis::DecoderPassGraph g = pass(prompt, 0, t, false);
    ASSERT_NE(g.graph, nullptr);
    // Several tokens in one pass need the mask, or a token would attend to later ones.
    ASSERT_NE(g.causal_mask, nullptr);
    const Values logits = cohere_reference::decoder_logits(spec_, options_.dec_layers, geometry(),
                                                           Values(enc.begin(), enc.end()), prompt);
    const int64_t v = g.logits->ne[0];
    // Both outputs are checked, the raw logits and then the log-softmax over each row of v values,
    // so a failure shows which stage is off.
    EXPECT_LT(ref::relative_rms(read(g.logits_raw), logits), kTolerance);
    EXPECT_LT(ref::relative_rms(read(g.logits), cohere_reference::log_softmax(logits, v)), kTolerance);
}

TEST_P(CohereGraphs, StepArgmaxEqualsTheOneTokenPass) {
    const int32_t t = 6;
    const std::vector<float> enc = random_floats(size_t(t) * size_t(options_.hidden), 13);
    fill_cross(enc, t);
    std::vector<int32_t> tokens = cohere_fixture::prompt_tokens();
    // Run only for its effect on the cache: it fills the self-attention rows 0 to 9 that the next
    // pass reads.
    pass(tokens, 0, t, false);
    // The next token of the sequence, through the one-token pass with its argmax.
    const int32_t next = 300;
    // n_past is 10, the length of the prompt, so the token takes position 10 and cache row 10. A
    // single last token has nothing later to hide, hence no mask.
    const auralis::DecoderPassGraph one = pass({next}, 10, t, true);
    ASSERT_NE(one.argmax, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    const int32_t pass_argmax = read_i32(one.argmax);
    tokens.push_back(next);
    // The reference has no cache and recomputes all 11 tokens; only its last row, the final v
    // values, corresponds to the one-token pass.
    const Values logits = cohere_reference::decoder_logits(spec_, options_.dec_layers, geometry(),
                                                           Values(enc.begin(), enc.end()), tokens);
    const int64_t v = one.logits->ne[0];
    const Values last(logits.end() - v, logits.end());
    // With the argmax requested, logits are compared with the raw reference values, not with the
    // log-softmax as in the prompt test.
    EXPECT_LT(ref::relative_rms(read(one.logits), last), kTolerance);
    const std::vector<float> last_f(last.begin(), last.end());
    EXPECT_EQ(pass_argmax, auralis::argmax_f32(last_f.data(), int32_t(v)));

    // The reusable step graph over a window of 16 rows, row 10 written again.
    ASSERT_TRUE(auralis::new_compute_ctx(&s(), 8388608));
    const auralis::StepGraph step = auralis::build_step_graph(s().compute_ctx, m(), s().cache, 16, t, GetParam());
    ASSERT_NE(step.graph, nullptr);
    run(step.graph);
    std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
    // Rows 0 to 9 hold the prompt and row 10 the token itself; rows 11 to 15 of the window stay at
    // minus infinity because nothing valid has been written there.
    for (int i = 0; i <= 10; ++i) mask[size_t(i)] = ggml_fp32_to_fp16(0.0f);
    const int32_t pos = 10;
    const int64_t row = 10;
    ggml_backend_tensor_set(step.token_id, &next, 0, sizeof(next));
    ggml_backend_tensor_set(step.pos_id, &pos, 0, sizeof(pos));
    ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof(row));
    ggml_backend_tensor_set(step.mask, mask.data(), 0, ggml_nbytes(step.mask));
    compute(step.graph);
    // Same token, position and visible rows as the one-token pass, so the choice must be the same.
    EXPECT_EQ(read_i32(step.argmax), pass_argmax);
}

// fill_cross() prepares a cache of 128 rows. A pass needs n_past + n rows: 127 + 2 = 129 is
// refused and 127 + 1 = 128 just fits. A step window may span 1 to 128 rows. The graphs are only
// built, never computed.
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

INSTANTIATE_TEST_SUITE_P(FlashAndSoftmax, CohereGraphs, ::testing::Bool(), encdec_graphs::fused_name);

}  // namespace
