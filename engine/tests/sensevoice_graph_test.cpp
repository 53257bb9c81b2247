// The SenseVoice encoder graph against a plain double-precision reference
// of its math (prefix rows in order, input scaled by √d_model, positions
// from 1, the first block without a residual, the memory block's symmetric
// padding, the log-softmax), and padded batches against single clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice_run.h"
#include "runtime/compute_pass.h"
#include "sensevoice_fixture.h"
#include "sensevoice_loaded.h"

namespace {

using sensevoice_fixture::vocabulary_size;
// Checks the encoder graph on a tiny CPU model in three ways: against the double-precision
// reference, batched clips against the same clips alone, and by the shape and masks of a graph
// that is built but not computed. The fixture writes one description to disk, loads it, and hands
// the same description to the reference, so both sides use the same weights. Random features stand
// in for the audio frontend.
constexpr int32_t kWidth = 56;

class SenseVoiceGraph : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fixture::temp_folder("sensevoice_graph");
        spec_.write(folder_ + "/model.gguf");
        loaded_ = std::make_unique<sensevoice_fixture::Loaded>(folder_ + "/model.gguf", AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded_->status, AURALIS_STATUS_OK);
    }
    void TearDown() override {
        // The loaded model goes first, so it no longer uses the file when the folder is deleted.
        loaded_.reset();
        std::filesystem::remove_all(folder_);
    }
    const auralis::SenseVoiceModel& model() const { return loaded_->model(); }

    static std::vector<float> features(int32_t frames, uint32_t seed) {
        return fixture::fill_values(fixture::Fill::random(seed, 1.0f), size_t(frames) * kWidth);
    }
    std::vector<std::vector<float>> encode(const std::vector<std::vector<float>>& clips,
                                           const auralis::SenseVoicePrefix& prefix) {
        return loaded_->encode(clips, prefix);
    }
    static double max_difference(const std::vector<float>& got, const std::vector<float>& want) {
        // A size mismatch yields infinity and fails whatever the tolerance, while the loop stays
        // within the shorter vector.
        double worst = got.size() == want.size() ? 0.0 : INFINITY;
        for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])));
        }
        return worst;
    }

    // Also read by Reference, which keeps a reference to it rather than a copy, so it has to
    // outlive any Reference made from it.
    fixture::ModelSpec spec_ = sensevoice_fixture::make_file();
    std::string folder_;
    std::unique_ptr<sensevoice_fixture::Loaded> loaded_;
};

TEST_F(SenseVoiceGraph, MatchesTheReferenceForEachPrefix) {
    const sensevoice_fixture::Reference reference(spec_);
    // The two prefixes differ in both language and normalisation row, so a graph that ignored
    // either field would miss the reference in one of them.
    const auralis::SenseVoicePrefix prefixes[] = {{0, 14}, {4, 15}};
    for (const auralis::SenseVoicePrefix& prefix : prefixes) {
        for (int32_t frames : {1, 9}) {
            const std::vector<float> x = features(frames, 5 + uint32_t(frames));
            const std::vector<float> got = encode({x}, prefix)[0];
            const ref::Values want = reference.log_probs(x, frames, prefix.language, prefix.textnorm);
            // Four prefix rows precede the features, so 9 frames give 13 * 42 = 546 values and a
            // single frame gives 5 * 42 = 210.
            ASSERT_EQ(got.size(), size_t(frames + 4) * size_t(vocabulary_size()));
            double worst = 0.0;
            for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
            EXPECT_LT(worst, 1e-4) << "language row " << prefix.language << ", " << frames << " frames";
        }
    }
}

TEST_F(SenseVoiceGraph, PaddedBatchRowsEqualSingleClips) {
    const auralis::SenseVoicePrefix prefix{4, 14};
    // The first batch pads clips of 5 and 1 frames up to 9. Its results must come back without the
    // padding rows, since max_difference() rejects a length other than the single clip's.
    const std::vector<std::vector<std::vector<float>>> batches = {
        {features(9, 1), features(5, 2), features(1, 3)},  // mixed: masks
        {features(7, 4), features(7, 5)},                  // equal: no masks
    };
    for (const auto& clips : batches) {
        const std::vector<std::vector<float>> together = encode(clips, prefix);
        for (size_t c = 0; c < clips.size(); ++c) {
            const std::vector<float> alone = encode({clips[c]}, prefix)[0];
            EXPECT_LT(max_difference(together[c], alone), 1e-5) << "clip " << c << " of " << clips.size();
        }
    }
}

TEST_F(SenseVoiceGraph, BuildsMasksOnlyForMaskedBatches) {
    struct Case {
        int32_t batch;
        bool use_masks;
        bool masked;
    };
    // A batch of one gets no masks even when they are requested, as it has no longer neighbour to
    // be padded to.
    for (const Case c : {Case{1, true, false}, Case{3, false, false}, Case{3, true, true}}) {
        // Each case builds in a fresh 8 MiB context, and its tensors are inspected before the next
        // case replaces it.
        ASSERT_TRUE(auralis::new_compute_ctx(&loaded_->session(), size_t(8) << 20));
        const auralis::SenseVoiceGraph g = auralis::sensevoice_encoder_graph(
            loaded_->session().compute_ctx, model().weights, model().hparams, 6, c.batch, c.use_masks);
        ASSERT_TRUE(g.usable());
        EXPECT_EQ(g.attn_pad_mask != nullptr, c.masked) << c.batch;
        EXPECT_EQ(g.conv_pad_mask != nullptr, c.masked) << c.batch;
        EXPECT_EQ(g.log_probs->ne[0], vocabulary_size());
        // Six feature frames plus the four prefix rows.
        EXPECT_EQ(g.log_probs->ne[1], 10);
        EXPECT_EQ(g.log_probs->ne[2], c.batch);
    }
    // Zero frames must give an unusable graph instead of one holding just the prefix; this call
    // reuses the last case's context.
    EXPECT_FALSE(
        auralis::sensevoice_encoder_graph(loaded_->session().compute_ctx, model().weights, model().hparams, 0, 1, false)
            .usable());
}

}  // namespace
