// The MedASR encoder graph against a plain double-precision reference on
// random weights: depthwise kernels that pad evenly and unevenly, half
// precision, fused and explicit attention; padded batches against single
// clips, with masks only where the lengths differ.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "medasr_fixture.h"
#include "medasr_loaded.h"

namespace {

using medasr_fixture::Options;

// Runs the encoder alone, without front end or decoding, and measures its logits by relative RMS
// error. A test describes a model as a ModelSpec, writes it to a GGUF file in the fixture's
// folder, loads it and encodes mel rows made from a seed. The same description and rows then go to
// the reference, or the same rows go through the encoder a second way, and the two sets of logits
// are compared. The folder is removed after each test, so a model file does not outlive the test
// that wrote it.
class MedAsrGraph : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("medasr_graph"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // The counter gives each call its own file name, so a test can write one model per case
    // without replacing an earlier file.
    std::string write(const fixture::ModelSpec& description) {
        const std::string path = folder_ + "/model" + std::to_string(files_++) + ".gguf";
        description.write(path);
        return path;
    }
    std::string folder_;
    int files_ = 0;
};

TEST_F(MedAsrGraph, EncoderMatchesTheReference) {
    struct Case {
        const char* name;
        int64_t kernel;
        ggml_type type;
        double tolerance;
    };
    // Kernel 4 pads 1 frame before and 2 after, 32 pads 15 and 16, 31 and 3
    // pad evenly.
    const Case cases[] = {
        {"kernel 4", 4, GGML_TYPE_F32, 1e-4},       {"kernel 3", 3, GGML_TYPE_F32, 1e-4},
        {"kernel 32", 32, GGML_TYPE_F32, 1e-4},     {"kernel 31", 31, GGML_TYPE_F32, 1e-4},
        {"half precision", 4, GGML_TYPE_F16, 1e-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.g.conv_kernel = c.kernel;
        // Matrices and convolution kernels change type together, so the half precision case rounds
        // both. That is why its tolerance is a hundred times wider than the others.
        o.matrix_type = c.type;
        o.kernel_type = c.type;
        const fixture::ModelSpec description = medasr_fixture::make_file(o);
        medasr_fixture::Loaded loaded(write(description), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        // 100 mel frames: 49 after the first convolution, 24 after the second.
        const std::vector<float> mel = medasr_fixture::mel_rows(o.g, 100, 3);
        const std::vector<std::vector<float>> got = loaded.encode({mel});
        // encode returns an empty list on failure; stopping here keeps got[0] from being read
        // then.
        ASSERT_EQ(got.size(), 1u);
        const ref::Values want = medasr_fixture::Reference(description, o.g).logits(mel, 100);
        // Pins the reference's own shape: 24 encoder frames times the number of classes, so a
        // wrong frame count shows up apart from a wrong value.
        EXPECT_EQ(want.size(), size_t(24 * medasr_fixture::classes(o)));
        EXPECT_LT(ref::relative_rms(got[0], want), c.tolerance);
    }
}

TEST_F(MedAsrGraph, FusedAttentionEqualsTheExplicitSoftmax) {
    const Options o;
    const fixture::ModelSpec description = medasr_fixture::make_file(o);
    const std::string path = write(description);
    const std::vector<float> mel = medasr_fixture::mel_rows(o.g, 80, 4);
    const ref::Values want = medasr_fixture::Reference(description, o.g).logits(mel, 80);
    std::vector<std::vector<float>> fused, explicit_softmax;
    {
        medasr_fixture::Loaded loaded(path, AURALIS_BACKEND_CPU);
        fused = loaded.encode({mel});
    }
    {
        // Set before the model is loaded, so the variable is in place for both the load and the
        // encoding. The scope ends it together with this model, and the fused run above has
        // already finished without it.
        log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH", "1");
        medasr_fixture::Loaded loaded(path, AURALIS_BACKEND_CPU);
        explicit_softmax = loaded.encode({mel});
    }
    ASSERT_EQ(fused.size(), 1u);
    ASSERT_EQ(explicit_softmax.size(), 1u);
    EXPECT_LT(ref::relative_rms(fused[0], want), 1e-4);
    EXPECT_LT(ref::relative_rms(explicit_softmax[0], want), 1e-4);
    // Tighter than the two checks above: two results each within 1e-4 of the reference could still
    // differ from each other by about 2e-4.
    EXPECT_LT(ref::relative_rms(fused[0], explicit_softmax[0]), 1e-5);
}

TEST_F(MedAsrGraph, PaddedBatchRowsEqualSingleClips) {
    const Options o;
    medasr_fixture::Loaded loaded(write(medasr_fixture::make_file(o)), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    struct Case {
        const char* name;
        std::vector<int64_t> frames;
        bool masked;
    };
    const Case cases[] = {{"equal lengths", {90, 90}, false}, {"mixed lengths", {90, 37, 64}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> clips, singles;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            // Each clip gets its own seed, so rows handed back for the wrong clip would not match
            // even when the lengths are equal.
            clips.push_back(medasr_fixture::mel_rows(o.g, c.frames[i], uint32_t(10 + i)));
            // encode returns copies, so these logits survive the later encodings on the same
            // session; at(0) throws if the encoding failed.
            singles.push_back(loaded.encode({clips.back()}).at(0));
        }
        auralis::medasr::MedAsrEncoderGraph graph;
        // Must come after the single clips: the tensors in graph live only until the session
        // encodes again, and the mask checks below read them.
        const std::vector<std::vector<float>> batch = loaded.encode(clips, &graph);
        ASSERT_EQ(batch.size(), clips.size());
        EXPECT_EQ(graph.attn_pad_mask != nullptr, c.masked);
        // The convolution mask is looked up by name in the context of the last computed graph, so
        // its absence for equal lengths shows that it was not built at all.
        EXPECT_EQ(ggml_get_tensor(loaded.session().compute_ctx, "enc.conv_pad_mask") != nullptr, c.masked);
        for (size_t i = 0; i < clips.size(); ++i) {
            // Each clip keeps only its own frames: 90, 37 and 64 mel frames give 21, 8 and 15
            // rows, although all three were padded to 90.
            ASSERT_EQ(batch[i].size(), singles[i].size()) << i;
            EXPECT_LT(ref::relative_rms(batch[i], singles[i]), 1e-5) << i;
        }
    }
}

}  // namespace
