// The three Granite NAR graphs against plain double-precision references on
// random weights: the encoder's captures, middle blank probabilities,
// window masses and BPE ids (padded blocks and windows included), the
// projector's embeddings (padded windows, a block that the rate does not
// divide), the text pass's slot logits and best tokens with fused and
// plain attention.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attention_reference.h"
#include "granite_nar_fixture.h"
#include "granite_nar_loaded.h"
#include "granite_nar_reference.h"
#include "model_files.h"

namespace {

using granite_nar_fixture::Loaded;
using granite_nar_fixture::Options;
using granite_nar_fixture::random_values;
using granite_nar_fixture::read_back;
// Bound on the relative RMS distance between a graph's output and the double-precision reference.
// The window masses are compared one by one with a bound of their own, so changing this value
// leaves that check as it is.
constexpr double kTolerance = 1e-4;

// The base supplies write(), which takes either Options or a finished ModelSpec and gives the path
// that Loaded opens. Tests that need the reference build the ModelSpec themselves, because the
// reference must read the same weights as the file.
class GraniteNarGraph : public fixture::ModelFilesTest<Options, granite_nar_fixture::make_file> {
protected:
    GraniteNarGraph() : ModelFilesTest("granite_nar_graph") {}
};

struct EncoderCase {
    const char* what;
    // Encoder layers to capture, in order. Indices 0 and 1 both select block 0 and -1 selects the
    // last block, so positive values count from one.
    std::vector<int32_t> layer_indices;
    // Stacked frames fed to the encoder. What matters is the remainder against the context size: a
    // remainder makes the last attention block a padded one.
    int32_t frames;
    bool all_blank;
};

TEST_F(GraniteNarGraph, EncoderMatchesTheReference) {
    const std::vector<EncoderCase> cases = {
        {"two captures, padded block and window", {1, -1}, 7, false},
        {"frames a multiple of the block", {1, -1}, 8, false},
        {"the last block", {-1}, 6, false},
        {"index 0 is block 0", {0}, 5, false},
        {"index 1 is block 0", {1}, 5, false},
        {"every window blank", {1, -1}, 7, true},
    };
    for (const EncoderCase& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.g.layer_indices = c.layer_indices;
        o.all_blank = c.all_blank;
        const fixture::ModelSpec model_file = granite_nar_fixture::make_file(o);
        Loaded loaded(write(model_file), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        // One row of input_dim values per stacked frame, stored row after row.
        const std::vector<float> features = random_values(size_t(c.frames * o.g.input_dim()), 91, 1.5f);
        const auto g = loaded.encode(features, c.frames);
        ASSERT_TRUE(g.usable());
        // The padding input exists exactly when the last block is incomplete; a frame count that
        // divides evenly must build the graph without it.
        EXPECT_EQ(g.zero_pad == nullptr, c.frames % o.g.context == 0);
        // The reference is computed from the in-memory description the file was written from, so
        // both sides use identical weights and a difference can only come from loading or from the
        // graph.
        const granite_nar_fixture::EncoderValues want =
            granite_nar_fixture::Reference(model_file, o.g).encoder(features);
        EXPECT_LT(ref::relative_rms(read_back<float>(g.cat_out), want.cat_out), kTolerance);
        EXPECT_LT(ref::relative_rms(read_back<float>(g.mid_blank_probs), want.blank), kTolerance);
        const std::vector<float> masses = read_back<float>(g.bpe_window_mass);
        // This has to stop the test on a mismatch, since the loop below indexes both lists with
        // the same j.
        ASSERT_EQ(masses.size(), want.masses.size());
        std::vector<int32_t> ids;
        // The graph splits the window ids over several tensors. Joining them in chunk order
        // restores one id per window, which is the layout of the reference.
        for (const ggml_tensor* chunk : g.bpe_ids) {
            for (int32_t id : read_back<int32_t>(chunk)) ids.push_back(id);
        }
        EXPECT_EQ(ids, want.ids);
        for (size_t j = 0; j < masses.size(); ++j) {
            // With every window blank the masses are rounding noise, so only the floor matters:
            // the hypothesis reads a window of at most 1e-9 as blank. Otherwise the bound is
            // absolute for small masses and relative above 1, so a mass of 3 may differ by 3e-4
            // and one of 0.01 by 1e-4.
            if (c.all_blank)
                EXPECT_LE(masses[j], 1e-9f);
            else
                EXPECT_NEAR(masses[j], want.masses[j], 1e-4 * std::max(1.0, want.masses[j]));
        }
    }
}

TEST_F(GraniteNarGraph, EncoderWithoutBpeHeadOrWithAMissingCaptureBuildsWhatItCan) {
    Options no_head;
    // Zero classes leaves the BPE head out of the file. The encoder graph must still be usable,
    // with the mass tensor null and no id chunks.
    no_head.g.bpe_classes = 0;
    Loaded plain(write(no_head), AURALIS_BACKEND_CPU);
    ASSERT_EQ(plain.status, AURALIS_STATUS_OK);
    const auto g = plain.encode(random_values(size_t(5 * no_head.g.input_dim()), 3), 5);
    ASSERT_TRUE(g.usable());
    EXPECT_EQ(g.bpe_window_mass, nullptr);
    EXPECT_TRUE(g.bpe_ids.empty());

    Options past;
    // The fixture's encoder has three blocks, so index 4 names none of them. Loading accepts the
    // file, and the refusal shows only when the graph is built.
    past.g.layer_indices = {1, 4};
    Loaded missing(write(past), AURALIS_BACKEND_CPU);
    ASSERT_EQ(missing.status, AURALIS_STATUS_OK);
    EXPECT_FALSE(missing.encode(random_values(size_t(5 * past.g.input_dim()), 3), 5).usable());
}

struct ProjectorCase {
    const char* what;
    // Frames per projector window, and frames per output query within a window.
    int64_t block, downsample;
    int32_t frames;
};

TEST_F(GraniteNarGraph, ProjectorMatchesTheReference) {
    // Ten frames in blocks of 6 make two windows, the second with 4 real frames and 2 of padding;
    // twelve fill both. A block of 5 at rate 2 leaves one frame over in each window. Seven frames
    // at block 6 leave a single frame in the second window.
    const std::vector<ProjectorCase> cases = {
        {"padded last window", 6, 2, 10},
        {"frames a multiple of the block", 6, 2, 12},
        {"block not a multiple of the rate", 5, 2, 10},
        {"three frames a query, padded", 6, 3, 7},
    };
    for (const ProjectorCase& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.g.block = c.block;
        o.g.downsample = c.downsample;
        const fixture::ModelSpec model_file = granite_nar_fixture::make_file(o);
        Loaded loaded(write(model_file), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        // Each frame carries all captured layers side by side, hence hidden times captures values
        // per row.
        const std::vector<float> encoded = random_values(size_t(c.frames * o.g.hidden * o.g.captures()), 57, 2.0f);
        const std::vector<float> got = loaded.project(encoded, c.frames);
        EXPECT_LT(ref::relative_rms(got, granite_nar_fixture::Reference(model_file, o.g).projector(encoded)),
                  kTolerance);
    }
}

TEST_F(GraniteNarGraph, ProjectorRefusesHeadsThatDoNotDivideItsWidth) {
    fixture::ModelSpec model_file = granite_nar_fixture::make_file();
    // The head count is no tensor dimension the loader can compare, so the file loads and the
    // refusal arrives as an empty result from project().
    model_file.set("stt.granite_nar.projector.n_heads", uint32_t(3));
    Loaded loaded(write(model_file), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(loaded.project(random_values(size_t(6 * 32), 5), 6).empty());
}

TEST_F(GraniteNarGraph, TextPassMatchesTheReferenceWithEitherAttention) {
    const fixture::ModelSpec model_file = granite_nar_fixture::make_file();
    const Options o;
    Loaded loaded(write(model_file), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const int32_t filler = granite_nar_fixture::end_id(model_file);
    std::vector<int32_t> slots;
    // Five tokens give 2 × 5 + 1 = 11 slots, with the filler at every even position.
    auralis::granite_nar::granite_nar_draft_slots({260, 5, 267, 5, 100}, filler, slots);
    const std::vector<float> audio = random_values(size_t(5 * o.g.dec_hidden), 77, 0.5f);
    const ref::Values want = granite_nar_fixture::Reference(model_file, o.g).text(audio, slots);
    // Both attention paths are held to the same reference, so they also agree with each other
    // within twice the tolerance or so.
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "fused attention" : "soft-max attention");
        EXPECT_LT(ref::relative_rms(loaded.text(audio, slots, flash, true), want), kTolerance);
    }
}

TEST_F(GraniteNarGraph, BestTokensInChunksAgreeWithTheLogits) {
    const fixture::ModelSpec model_file = granite_nar_fixture::make_file();
    const Options o;
    Loaded loaded(write(model_file), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // 513 slots: two full chunks of 256 and one of a single slot.
    std::vector<int32_t> hypothesis;
    // The modulus keeps each id below the vocabulary size of 279. As 37 and 279 share no factor,
    // the 256 ids are all different.
    for (int32_t i = 0; i < 256; ++i) hypothesis.push_back((i * 37) % 279);
    std::vector<int32_t> slots;
    auralis::granite_nar::granite_nar_draft_slots(hypothesis, granite_nar_fixture::end_id(model_file), slots);
    ASSERT_EQ(slots.size(), 513u);
    const std::vector<float> audio = random_values(size_t(3 * o.g.dec_hidden), 78, 0.5f);
    const std::vector<float> logits = loaded.text(audio, slots, true, true);
    // Same inputs as the line above, but the graph picks the best token itself, in chunks, and
    // returns no logits.
    const std::vector<float> best = loaded.text(audio, slots, true, false);
    ASSERT_EQ(best.size(), slots.size());
    const size_t vocab = logits.size() / slots.size();
    for (size_t s = 0; s < slots.size(); ++s) {
        const auto row = logits.begin() + std::ptrdiff_t(s * vocab);
        // max_element returns the first of equal maxima, so a tie is expected to resolve to the
        // lowest id. Ids this small survive the trip through float exactly.
        EXPECT_EQ(int32_t(best[s]), int32_t(std::max_element(row, row + std::ptrdiff_t(vocab)) - row)) << s;
    }
}

}  // namespace
