// The Granite speech encoder and projector graphs against plain
// double-precision references of their math on random weights: the blocks,
// where the CTC self-conditioning falls, which block outputs join the last
// one and in what order, padded attention blocks; the projector's windows,
// its zero-padded last window and the embeddings per window; and the two
// graphs run together for one utterance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "granite_speech_loaded.h"

namespace {

using granite_speech_fixture::Geometry;
using granite_speech_fixture::Loaded;
using granite_speech_fixture::Options;
using granite_speech_fixture::random_values;
using granite_speech_fixture::Reference;

// A bound on the relative RMS between the float graphs and the double-precision reference, for
// unrounded F32 weights.
constexpr double kF32Tolerance = 1e-4;
// 200 times wider, to leave room for the rounding of F16 and Q8_0 weights.
constexpr double kQuantisedTolerance = 2e-2;

// Each test describes a tiny model, writes it to a file and loads that on the CPU. Where a
// reference is used, it is built from the same description, so both sides start from the same
// weights.
class GraniteSpeechGraphs : public granite_speech_fixture::ModelFiles {
protected:
    GraniteSpeechGraphs() : ModelFiles("granite_speech_graphs") {}
};

// The numbers in cat count blocks from 1: the reference captures block i when i + 1 is listed, so
// {1} means the output of block 0. The context is the length of an attention block in frames.
struct EncoderCase {
    const char* what;
    int64_t layers;
    std::vector<int32_t> cat;
    int64_t context;
    int64_t frames;
};

TEST_F(GraniteSpeechGraphs, EncoderMatchesTheReference) {
    // Self-conditioning follows block n / 2 - 1: none for one block, block 0 for two or three,
    // block 1 for four. A capture at that block is taken before the addition. The list {3, 1}
    // still joins block 0, then block 2, then the last output. Frame counts that are no multiple
    // of the context leave a short last block, as 9 frames in blocks of 4 leave 1.
    const EncoderCase cases[] = {
        {"one block: no self-conditioning", 1, {}, 4, 10},
        {"two blocks: self-conditioning after block 0, captured before it", 2, {1}, 4, 9},
        {"three blocks, frames filling the attention blocks", 3, {1}, 4, 8},
        {"four blocks: block 1 captured before its self-conditioning", 4, {2}, 4, 7},
        {"captures joined in block order", 4, {3, 1}, 4, 11},
        {"45 frames in blocks of 20: a last block of 5", 2, {}, 20, 45},
    };
    for (const EncoderCase& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.g.n_layers = c.layers;
        o.g.cat = c.cat;
        o.g.context = c.context;
        // The relative position range must grow with the context: 8 is enough for blocks of 4, but
        // the case with blocks of 20 needs 20.
        o.g.max_pos = std::max<int64_t>(8, c.context);
        const fixture::ModelSpec description = granite_speech_fixture::make_file(o);
        Loaded loaded(write(description), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        const std::vector<float> features = random_values(size_t(c.frames * o.g.input_dim()), 7);
        const std::vector<float> got = loaded.encode(features);
        ASSERT_EQ(loaded.ran, AURALIS_STATUS_OK);
        const ref::Values want = Reference(description, o.g).encoder(features);
        // Every capture widens a frame by the hidden size: with two captures and 11 frames that is
        // 11 * 16 * 3 = 528 values. The size is settled before the values are compared.
        ASSERT_EQ(got.size(), size_t(c.frames * o.g.encoder_out()));
        EXPECT_LT(ref::relative_rms(got, want), kF32Tolerance);
    }
}

// The embeddings expected are 3 for each window, with the last window counted even when it is
// partly filled.
struct ProjectorCase {
    int64_t window, downsample, frames;
    int32_t embeddings;
};

TEST_F(GraniteSpeechGraphs, ProjectorMatchesTheReference) {
    // 13 frames in windows of 6 make 3 windows, the last with 1 real frame and 5 of zeros, hence 9
    // embeddings; 47 in windows of 15 make 4, hence 12. The others divide evenly. Window over
    // downsample is 3 in each case, matching the 3 queries that the model file holds.
    const ProjectorCase cases[] = {{6, 2, 12, 6}, {6, 2, 13, 9}, {15, 5, 45, 9}, {15, 5, 47, 12}};
    for (const ProjectorCase& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.window) + ", " + std::to_string(c.frames) + " frames");
        Options o;
        o.g.window = c.window;
        o.g.downsample = c.downsample;
        const fixture::ModelSpec description = granite_speech_fixture::make_file(o);
        Loaded loaded(write(description), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        // Random values stand for the encoder's output, so an error in the encoder cannot show up
        // here.
        const std::vector<float> encoded = random_values(size_t(c.frames * o.g.encoder_out()), 11);
        const std::vector<float> got = loaded.project(encoded);
        ASSERT_EQ(loaded.ran, AURALIS_STATUS_OK);
        EXPECT_EQ(loaded.n_audio, c.embeddings);
        ASSERT_EQ(got.size(), size_t(c.embeddings * o.g.dec_hidden));
        EXPECT_LT(ref::relative_rms(got, Reference(description, o.g).projector(encoded)), kF32Tolerance);
    }
}

// Changes the second of two windows and expects the embeddings of the first to stay the same to
// the last bit.
TEST_F(GraniteSpeechGraphs, WindowsAreIndependent) {
    const Options o;
    Loaded loaded(write(o), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const size_t width = size_t(o.g.encoder_out()), window = size_t(o.g.window);
    std::vector<float> encoded = random_values(2 * window * width, 3);
    const std::vector<float> before = loaded.project(encoded);
    // Starts at the second window, value 192 of 384. The mapping alters every value except 0.25,
    // which it leaves in place.
    for (size_t i = window * width; i < encoded.size(); ++i) encoded[i] = -encoded[i] + 0.5f;
    const std::vector<float> after = loaded.project(encoded);
    ASSERT_EQ(before.size(), after.size());
    const size_t first_window = 3 * size_t(o.g.dec_hidden);
    EXPECT_EQ(std::vector<float>(before.begin(), before.begin() + first_window),
              std::vector<float>(after.begin(), after.begin() + first_window));
    // The second window has to react to its new input; otherwise the equality above would also
    // hold for a projector that ignores its input.
    EXPECT_NE(before, after);
}

TEST_F(GraniteSpeechGraphs, QuantisedWeightsStayNearTheReference) {
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        Options o;
        o.matrix_type = type;
        o.kernel_type = GGML_TYPE_F16;
        const fixture::ModelSpec description = granite_speech_fixture::make_file(o);
        Loaded loaded(write(description), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        const Reference reference(description, o.g);
        // 13 frames leave a remainder of 1 both in attention blocks of 4 and in windows of 6, so
        // padding is covered with rounded weights too.
        const std::vector<float> features = random_values(size_t(13 * o.g.input_dim()), 5);
        EXPECT_LT(ref::relative_rms(loaded.encode(features), reference.encoder(features)), kQuantisedTolerance);
        // The projector gets input of its own, so the encoder's rounding error does not add to the
        // one measured here.
        const std::vector<float> encoded = random_values(size_t(13 * o.g.encoder_out()), 6);
        EXPECT_LT(ref::relative_rms(loaded.project(encoded), reference.projector(encoded)), kQuantisedTolerance);
    }
}

TEST_F(GraniteSpeechGraphs, EncodeOneRunsBothGraphs) {
    const Options o;
    Loaded loaded(write(o), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const std::vector<float> features = random_values(size_t(14 * o.g.input_dim()), 9);
    // The same two graphs chained by hand. Model, device and input are the same, so the embeddings
    // are compared exactly and not within a tolerance.
    const std::vector<float> by_hand = loaded.project(loaded.encode(features));
    ASSERT_EQ(loaded.ran, AURALIS_STATUS_OK);
    std::vector<float> embeddings;
    int32_t n_audio = 0;
    int64_t us = 0;
    ASSERT_EQ(auralis::granite::encode_one(loaded.session(), loaded.model(), features, 14, embeddings, n_audio, us),
              AURALIS_STATUS_OK);
    // 14 frames in windows of 6 make 3 windows of 3 embeddings.
    EXPECT_EQ(n_audio, 9);
    EXPECT_EQ(embeddings, by_hand);
    EXPECT_GT(us, 0);
    // The features still hold 14 rows; a frame count of 0 is refused with an error status and does
    // not count as an empty success.
    EXPECT_EQ(auralis::granite::encode_one(loaded.session(), loaded.model(), features, 0, embeddings, n_audio, us),
              AURALIS_STATUS_GGUF_LOAD_ERROR);
}

}  // namespace
