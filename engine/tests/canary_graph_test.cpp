// The Canary graphs of tiny random models against the plain reference
// (1e-4 relative RMS, F32 weights and caches): the encoder's names and
// output with and without the projection, the prompt pass through the
// model's own head with its log-probabilities; and which encoder blocks and
// decoder layers the dumps keep.
#include <gtest/gtest.h>

#include "arch/canary/canary_model.h"
#include "canary_fixture.h"
#include "cohere_graph_harness.h"
#include "cohere_reference.h"

namespace {

using cohere_reference::Values;
using encdec_graphs::kTolerance;
using encdec_graphs::random_floats;
using encdec_graphs::read;

TEST(CanaryDumps, BlocksAndLayersKept) {
    // Half the count, rounded down: 17 gives 8, and the second argument shifts it, so -1 gives 7.
    // A single block yields -1 instead of index 0.
    EXPECT_EQ(auralis::dumped_mid_block(17, 0), 8);
    EXPECT_EQ(auralis::dumped_mid_block(24, 0), 12);
    EXPECT_EQ(auralis::dumped_mid_block(17, -1), 7);  // Cohere's rule
    EXPECT_EQ(auralis::dumped_mid_block(1, 0), -1);
    EXPECT_EQ(auralis::dumped_decoder_layers(3), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(auralis::dumped_decoder_layers(100), (std::vector<int32_t>{0, 50}));
    EXPECT_EQ(auralis::dumped_decoder_layers(1), (std::vector<int32_t>{0}));
    EXPECT_EQ(auralis::dumped_decoder_layers(2), (std::vector<int32_t>{0, 1}));
}

class CanaryGraphs : public encdec_graphs::Harness {
protected:
    // With the projection the decoder width is 24 against the encoder's 16, so a skipped
    // projection would show in the shape. Without it both must be 16, because the decoder reads
    // the encoder output directly. The spec is kept because the reference computes from the same
    // weights.
    void load_model(bool projection) {
        options_.seed = 31;
        options_.projection = projection;
        options_.hidden = projection ? 24 : 16;
        spec_ = canary_fixture::make_canary_file(options_);
        load(spec_);
    }
    cohere_reference::Geometry geometry() const {
        // The values are matched by position, so their order must follow the fields of Geometry.
        const auto& o = options_;
        return {o.d_model, o.heads, o.d_ff, o.kernel, o.channels, o.hidden, o.dec_heads, o.inner, true};
    }
    canary_fixture::Options options_;
    fixture::ModelSpec spec_;
};

TEST_P(CanaryGraphs, EncoderWithAndWithoutTheProjection) {
    for (const bool projection : {false, true}) {
        SCOPED_TRACE(projection);
        // Both rounds run in one fixture object, so the first model is released before the second
        // is loaded.
        release();
        load_model(projection);
        const int32_t frames = 40;
        const std::vector<float> mel = random_floats(size_t(frames) * 128, 7);
        const auralis::EncDecEncoderGraph g = encode(mel, frames);
        ASSERT_TRUE(g.usable());
        EXPECT_STREQ(ggml_get_name(g.output), "enc.final");
        // With the projection, the encoder's own last tensor is called enc.native and the
        // projected one takes the name enc.final; without it, the two are the same output.
        EXPECT_STREQ(ggml_get_name(g.encoder.enc_final), projection ? "enc.native" : "enc.final");
        EXPECT_EQ(g.output->ne[0], options_.hidden);
        const Values want =
            cohere_reference::encoder(spec_, options_.enc_layers, geometry(), mel, frames, cohere_reference::kCanary);
        EXPECT_LT(ref::relative_rms(read(g.output), want), kTolerance);
    }
}

TEST_P(CanaryGraphs, PromptPassThroughTheOwnHead) {
    load_model(true);
    const int32_t t = 6;
    // Random values stand for the encoder output, 6 frames of 24 floats, so that a mismatch here
    // can only come from the decoder side.
    const std::vector<float> enc = random_floats(size_t(t) * size_t(options_.hidden), 19);
    fill_cross(enc, t);
    const std::vector<int32_t> prompt{canary_fixture::token_id("<|startoftranscript|>"),
                                      canary_fixture::token_id("<|de|>"), canary_fixture::token_id("<|translate|>"),
                                      canary_fixture::token_id("<|en|>"), canary_fixture::token_id("<|pnc|>")};
    const auralis::DecoderPassGraph g = pass(prompt, 0, t, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.layer_parts.size(), 2u);  // layers 0 and 1 of two
    const Values logits = cohere_reference::decoder_logits(
        spec_, options_.dec_layers, geometry(), Values(enc.begin(), enc.end()), prompt, cohere_reference::kCanary);
    const int64_t v = g.logits->ne[0];
    // The raw logits are compared before the log-probabilities, which separates an error in the
    // decoder or head from one in the normalisation.
    EXPECT_LT(ref::relative_rms(read(g.logits_raw), logits), kTolerance);
    EXPECT_LT(ref::relative_rms(read(g.logits), cohere_reference::log_softmax(logits, v)), kTolerance);
}

// Runs both graph tests with the parameter false and true; the dump test is a plain TEST and runs
// once.
INSTANTIATE_TEST_SUITE_P(FlashAndSoftmax, CanaryGraphs, ::testing::Bool(), encdec_graphs::fused_name);

}  // namespace
