// The convolutional subsampling against the double-precision reference: every
// convolution form, the causal form, F16 kernels, padded batches with their
// masks; the extents, names and masks it creates; mismatched weights.
#include <gtest/gtest.h>

#include <string>

#include "blocks/conformer/pre_encode.h"
#include "conformer_reference.h"
#include "fixture/gguf_fixture.h"
#include "graph_runner.h"
#include "log_capture.h"

namespace {

using auralis::ConformerConvFlags;
using auralis::PreEncodeMasks;
using auralis::PreEncodeWeights;

constexpr double kF32Tolerance = 1e-6;  // F32 kernels and im2col buffers
constexpr double kF16Tolerance = 1e-4;  // an F16 kernel, or ggml_conv_2d's F16 im2col buffer (conv0 not direct,
                                        // pointwise not F32)

struct SubsamplingGeometry {
    int64_t mels = 20, channels = 4, d_model = 8;
};

// Random subsampling weights as tensors and as host values.
struct SubsamplingFixture {
    // The same numbers are held twice: as tensors for the graph under test and as plain host
    // values for the reference.
    PreEncodeWeights weights;
    ref::PreEncodeValues values;

    // The caller gives flat, the channels times the mel bins left after three stages, since that
    // number depends on whether the convolution is causal.
    SubsamplingFixture(GraphRunner& runner, const SubsamplingGeometry& g, int64_t flat, ggml_type kernel_type,
                       uint32_t seed = 1) {
        const int64_t c = g.channels;
        values.channels = c;
        values.d_model = g.d_model;
        // Makes one weight in both forms. The seed is raised for each call, so no two weights
        // share their numbers and swapped tensors would show up in the result.
        auto add = [&](ggml_tensor*& slot, ref::Values& host, ggml_type type, std::initializer_list<int64_t> extents,
                       float scale, const char* name) {
            const std::vector<float> v = random_values(GraphRunner::count(extents), ++seed, scale);
            slot = runner.input(type, extents, v, name);
            // The reference gets the values as they are after storage in the tensor's type, so the
            // rounding of an F16 kernel is not counted as an error of the convolution.
            const std::vector<float> stored = fixture::round_trip(type, v);
            host.assign(stored.begin(), stored.end());
        };
        // Kernels with a third extent of 1 see a single input channel. After this first one they
        // are the depthwise stages, and the {1, 1, c, c} kernels between them mix the channels.
        add(weights.conv0_weight, values.k0, kernel_type, {3, 3, 1, c}, 0.5f, "pre_encode.conv.0.weight");
        add(weights.conv0_bias, values.b0, GGML_TYPE_F32, {c}, 0.2f, "pre_encode.conv.0.bias");
        add(weights.conv2_weight, values.k2, kernel_type, {3, 3, 1, c}, 0.5f, "pre_encode.conv.2.weight");
        add(weights.conv2_bias, values.b2, GGML_TYPE_F32, {c}, 0.2f, "pre_encode.conv.2.bias");
        add(weights.conv3_weight, values.k3, kernel_type, {1, 1, c, c}, 0.5f, "pre_encode.conv.3.weight");
        add(weights.conv3_bias, values.b3, GGML_TYPE_F32, {c}, 0.2f, "pre_encode.conv.3.bias");
        add(weights.conv5_weight, values.k5, kernel_type, {3, 3, 1, c}, 0.5f, "pre_encode.conv.5.weight");
        add(weights.conv5_bias, values.b5, GGML_TYPE_F32, {c}, 0.2f, "pre_encode.conv.5.bias");
        add(weights.conv6_weight, values.k6, kernel_type, {1, 1, c, c}, 0.5f, "pre_encode.conv.6.weight");
        add(weights.conv6_bias, values.b6, GGML_TYPE_F32, {c}, 0.2f, "pre_encode.conv.6.bias");
        // The output projection and the biases stay F32 whatever the kernel type, so a case's type
        // changes the convolutions alone.
        add(weights.out_weight, values.out_w, GGML_TYPE_F32, {flat, g.d_model}, 0.3f, "pre_encode.out.weight");
        add(weights.out_bias, values.out_b, GGML_TYPE_F32, {g.d_model}, 0.2f, "pre_encode.out.bias");
    }
};

// The length after one stride-2 stage. The two forms agree on odd lengths and differ by one on
// even ones: 37 gives 19 either way, while 38 gives 19, or 20 when causal.
int64_t next_extent(int64_t n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

// The length after all three stages: 20 goes 10, 5, 3 in the regular form and 11, 6, 4 in the
// causal one.
int64_t final_extent(int64_t n, bool causal) {
    return next_extent(next_extent(next_extent(n, causal), causal), causal);
}

// Fills a mask [1, T_s, 1, B] with 1 for the frames within each sequence's
// valid length after `stages` stride-2 stages.
void fill_mask(ggml_tensor* mask, const std::vector<int64_t>& lengths, int stages, bool causal) {
    // Masks that the chosen form did not create are null and are skipped, so callers can pass the
    // whole record.
    if (mask == nullptr) return;
    std::vector<float> v(size_t(ggml_nelements(mask)), 0.0f);
    for (int64_t b = 0; b < mask->ne[3]; ++b) {
        int64_t valid = lengths[size_t(b)];
        // A valid length shrinks by the same rule as the frames themselves; 23 valid frames become
        // 12, 6 and 3 in the regular form.
        for (int s = 0; s < stages; ++s) valid = next_extent(valid, causal);
        for (int64_t t = 0; t < mask->ne[1] && t < valid; ++t) v[size_t(b * mask->ne[1] + t)] = 1.0f;
    }
    GraphRunner::set_values(mask, v);
}

// A valid mask and an extent mask of the same stage get the same contents. The number after the s
// is how many stride-2 stages precede it.
void fill_masks(const PreEncodeMasks& m, const std::vector<int64_t>& lengths, bool causal) {
    fill_mask(m.valid_s1, lengths, 1, causal);
    fill_mask(m.valid_s2, lengths, 2, causal);
    fill_mask(m.extent_s2, lengths, 2, causal);
    fill_mask(m.valid_s3, lengths, 3, causal);
    fill_mask(m.extent_s3, lengths, 3, causal);
}

struct SubsamplingCase {
    const char* name;
    int64_t frames, mels;
    bool causal, direct_first, direct_dw, f32_pw, masks_after_dw;
    ggml_type kernel_type;
    std::vector<int64_t> lengths;  // one per sequence; masks are used when any is shorter than frames
    double tolerance;
};

class Subsampling : public ::testing::TestWithParam<SubsamplingCase> {};

// Compares the graph with the reference twice per sequence: once on the padded input and once on
// the clip cut to its own length. Together these show that padding does not change the valid
// frames.
TEST_P(Subsampling, MatchesReference) {
    const SubsamplingCase& tc = GetParam();
    SubsamplingGeometry g;
    g.mels = tc.mels;
    const int64_t batch = int64_t(tc.lengths.size());
    // With 4 channels and 20 mels in the regular form, flat is 4 * 3 = 12, and 37 frames become
    // 19, 10 and 5.
    const int64_t flat = g.channels * final_extent(tc.mels, tc.causal), t_out = final_extent(tc.frames, tc.causal);
    GraphRunner runner;
    SubsamplingFixture w(runner, g, flat, tc.kernel_type);
    // Mel frames past a sequence's length are zero, as a padded batch holds them.
    std::vector<float> mel = random_values(size_t(tc.frames * tc.mels * batch), 7);
    // Frames vary fastest in the buffer, then mel bins, then sequences, so the tail of each mel
    // row is cleared separately.
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t f = 0; f < tc.mels; ++f) {
            for (int64_t t = tc.lengths[size_t(b)]; t < tc.frames; ++t)
                mel[size_t((b * tc.mels + f) * tc.frames + t)] = 0.0f;
        }
    }
    ConformerConvFlags flags;
    flags.causal_subsample = tc.causal;
    flags.direct_first_conv = tc.direct_first;
    flags.direct_depthwise_subsample = tc.direct_dw;
    flags.f32_pointwise_subsample = tc.f32_pw;
    flags.masks_after_depthwise = tc.masks_after_dw;
    bool padded = false;
    // One short sequence is enough for the batch to need masks. With equal lengths no record is
    // passed, and the form without masks is what runs.
    for (int64_t len : tc.lengths) padded = padded || len < tc.frames;
    PreEncodeMasks masks;
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {tc.frames, tc.mels, 1, batch}, mel);
    ggml_tensor* out =
        auralis::pre_encode(runner.ctx(), w.weights, x, flags, "enc.pre_encode", nullptr, padded ? &masks : nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->ne[0], g.d_model);
    ASSERT_EQ(out->ne[1], t_out);
    ASSERT_EQ(out->ne[2], batch);
    // The masks are inputs that pre_encode itself adds to the graph, so they can't be supplied
    // with mel and are filled through this callback.
    const std::vector<float> got = runner.run_one(out, [&] { fill_masks(masks, tc.lengths, tc.causal); });

    for (int64_t b = 0; b < batch; ++b) {
        SCOPED_TRACE(testing::Message() << "sequence " << b);
        const ref::Values seq(mel.begin() + b * tc.frames * tc.mels, mel.begin() + (b + 1) * tc.frames * tc.mels);
        const ref::Values expected =
            ref::pre_encode(w.values, seq, tc.frames, tc.mels, tc.causal, tc.lengths[size_t(b)]);
        // Only the frames that come from real input are compared: for 23 of 37 frames that is 3 of
        // the 5 output frames. The rest of the padded output is left unchecked.
        const int64_t valid = final_extent(tc.lengths[size_t(b)], tc.causal);
        // The output holds d_model values per frame and t_out frames per sequence, so sequence b
        // starts at b * t_out * d_model.
        const std::vector<float> mine(got.begin() + b * t_out * g.d_model,
                                      got.begin() + (b * t_out + valid) * g.d_model);
        EXPECT_LT(max_abs_diff(mine, ref::frames_of(expected, g.d_model, 0, valid)), tc.tolerance);
        // The clip alone, cut to its own length, gives the same frames.
        const int64_t len = tc.lengths[size_t(b)];
        // The clip is repacked, not just cut short: its mel rows now follow each other every len
        // values instead of every tc.frames values.
        ref::Values alone(size_t(len * tc.mels));
        for (int64_t f = 0; f < tc.mels; ++f) {
            for (int64_t t = 0; t < len; ++t) alone[size_t(f * len + t)] = seq[size_t(f * tc.frames + t)];
        }
        EXPECT_LT(max_abs_diff(mine, ref::pre_encode(w.values, alone, len, tc.mels, tc.causal, len)), tc.tolerance);
    }
}

// The first eight cases combine the direct and im2col forms on one regular input; those after them
// vary kernel type, causality, length and padding.
std::vector<SubsamplingCase> subsampling_cases() {
    std::vector<SubsamplingCase> cases;
    // Indexed by first convolution direct, depthwise direct and pointwise F32, in the order of the
    // loops below.
    static const char* const names[2][2][2] = {
        {{"regular_im2col", "regular_f32pw"}, {"regular_dwdirect", "regular_dwdirect_f32pw"}},
        {{"regular_direct0", "regular_direct0_f32pw"}, {"regular_direct0_dwdirect", "regular_all_direct_f32pw"}}};
    for (int first = 0; first < 2; ++first) {
        for (int dw = 0; dw < 2; ++dw) {
            for (int pw = 0; pw < 2; ++pw) {
                // The tight tolerance needs both a direct first convolution and an F32 pointwise
                // stage; if either is off, the looser one applies. The depthwise form has no
                // influence on it.
                cases.push_back({names[first][dw][pw],
                                 37,
                                 20,
                                 false,
                                 first != 0,
                                 dw != 0,
                                 pw != 0,
                                 false,
                                 GGML_TYPE_F32,
                                 {37},
                                 (first && pw) ? kF32Tolerance : kF16Tolerance});
            }
        }
    }
    cases.push_back({"f16_kernels", 37, 20, false, true, true, false, false, GGML_TYPE_F16, {37}, kF16Tolerance});
    cases.push_back(
        {"f16_kernels_im2col", 37, 20, false, false, false, true, false, GGML_TYPE_F16, {37}, kF16Tolerance});
    cases.push_back({"causal", 37, 20, true, true, true, true, false, GGML_TYPE_F32, {37}, kF32Tolerance});
    // Even and odd extents together: 38 frames go 20, 11, 6 where the regular form would give 19,
    // 10, 5, so using the wrong length rule changes the shape.
    cases.push_back({"causal_im2col", 38, 21, true, false, false, true, false, GGML_TYPE_F32, {38}, kF16Tolerance});
    // A long clip: 1001 frames go 501, 251, 126, while the 8 mels go 5, 3, 2.
    cases.push_back(
        {"causal_1001_frames", 1001, 8, true, true, true, true, false, GGML_TYPE_F32, {1001}, kF32Tolerance});
    // The second sequence is the short one, so the first runs unpadded beside it in the same
    // batch.
    cases.push_back({"padded_batch", 37, 20, false, true, true, true, false, GGML_TYPE_F32, {37, 23}, kF32Tolerance});
    // Here the short sequence comes first: 30 frames go 15, 8, 4, which leaves 4 valid output
    // frames of 5.
    cases.push_back({"padded_batch_masks_after_dw",
                     37,
                     20,
                     false,
                     true,
                     false,
                     true,
                     true,
                     GGML_TYPE_F32,
                     {30, 37},
                     kF32Tolerance});
    // Causal lengths apply to the masks too: 22 frames go 12, 7, 4, against 6 output frames for
    // the full 37.
    cases.push_back(
        {"padded_batch_causal", 37, 20, true, true, true, true, true, GGML_TYPE_F32, {37, 22}, kF32Tolerance});
    return cases;
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, Subsampling, ::testing::ValuesIn(subsampling_cases()),
                         [](const ::testing::TestParamInfo<SubsamplingCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The extents of the documented shapes (graphs built, not computed).
TEST(SubsamplingExtents, StrideTwoThreeTimes) {
    struct Case {
        int64_t frames, mels, channels;
        bool causal;
        int64_t flat, t_out;
    };
    // Regular: 128 mels go 64, 32, 16, times 256 channels is 4096, and 1000 frames go 500, 250,
    // 125. Causal: 80 mels go 41, 21, 11, times 16 channels, and 1001 frames go 501, 251, 126.
    for (const Case& tc : {Case{1000, 128, 256, false, 4096, 125}, Case{1001, 80, 16, true, 11 * 16, 126}}) {
        SCOPED_TRACE(testing::Message() << tc.frames << " frames");
        GraphRunner runner;
        SubsamplingGeometry g;
        g.mels = tc.mels;
        g.channels = tc.channels;
        SubsamplingFixture w(runner, g, tc.flat, GGML_TYPE_F32);
        ConformerConvFlags flags;
        flags.causal_subsample = tc.causal;
        // Zeros are enough as input, since only the shapes of the built graph are read.
        ggml_tensor* x =
            runner.input(GGML_TYPE_F32, {tc.frames, tc.mels, 1, 1}, std::vector<float>(size_t(tc.frames * tc.mels)));
        ggml_tensor* out = auralis::pre_encode(runner.ctx(), w.weights, x, flags, nullptr, nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->ne[0], g.d_model);
        EXPECT_EQ(out->ne[1], tc.t_out);
    }
}

TEST(SubsamplingErrors, FlattenedWidthMismatchIsLogged) {
    // Without an architecture name the message falls back to "conformer"; a given name takes its
    // place.
    for (const char* arch : {static_cast<const char*>(nullptr), "parakeet"}) {
        GraphRunner runner;
        SubsamplingGeometry g;
        g.mels = 80;
        g.channels = 256;
        // 80 mels go 40, 20, 10, which times 256 channels gives 2560, but the output weight is
        // made for 4096. The build must stop with a null result and not reach the multiplication.
        SubsamplingFixture w(runner, g, 4096, GGML_TYPE_F32);
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {64, 80, 1, 1}, std::vector<float>(64 * 80));
        PreEncodeMasks masks;
        // The capture has to exist before the call, or the message would be missed.
        log_capture::LogCapture log;
        EXPECT_EQ(auralis::pre_encode(runner.ctx(), w.weights, x, ConformerConvFlags{}, nullptr, arch, &masks),
                  nullptr);
        const std::string expected = std::string(arch ? arch : "conformer") +
                                     " encoder: pre_encode_in mismatch: F'*C=2560 but out_w expects 4096";
        EXPECT_TRUE(log.has(auralis::kLogError, expected)) << expected;
        EXPECT_NE(masks.valid_s1, nullptr);  // masks made so far stay in the record
    }
}

TEST(SubsamplingErrors, WrongKernelIsNamed) {
    GraphRunner runner;
    const SubsamplingGeometry g;
    // Three mel bins are left of the default 20, so the output weight fits and the replaced kernel
    // is the one mismatch.
    SubsamplingFixture w(runner, g, g.channels * 3, GGML_TYPE_F32);
    // A third extent of 2 where the depthwise stage needs 1; 3 * 3 * 2 gives the 18 values per
    // channel.
    w.weights.conv5_weight = runner.input(GGML_TYPE_F32, {3, 3, 2, g.channels},
                                          random_values(size_t(18 * g.channels), 1), "enc.pre_encode.conv.5.weight");
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {37, g.mels, 1, 1}, random_values(size_t(37 * g.mels), 2));
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::pre_encode(runner.ctx(), w.weights, x, ConformerConvFlags{}, nullptr, nullptr, nullptr),
              nullptr);
    // No prefix was passed to pre_encode, so the "enc." in the message can only come from the
    // tensor's own name.
    EXPECT_TRUE(log.has(auralis::kLogError, "enc.pre_encode.conv.5.weight"));
}

// Stage names follow the prefix; the mask inputs keep fixed names and exist
// only with a mask record, as the chosen masking form needs them.
TEST(SubsamplingNames, PrefixAndMasks) {
    struct Case {
        const char* prefix;
        bool record, masks_after_dw;
    };
    // A record with masks before the depthwise stage, a record with masks after it, and no record
    // at all; the second also leaves out the prefix.
    for (const Case& tc :
         {Case{"enc.pre_encode", true, false}, Case{nullptr, true, true}, Case{"enc.pre_encode", false, false}}) {
        SCOPED_TRACE(testing::Message() << (tc.prefix ? tc.prefix : "(no prefix)") << " record=" << tc.record
                                        << " after_dw=" << tc.masks_after_dw);
        GraphRunner runner;
        const SubsamplingGeometry g;
        SubsamplingFixture w(runner, g, g.channels * 3, GGML_TYPE_F32);
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {37, g.mels, 1, 1}, random_values(size_t(37 * g.mels), 2));
        ConformerConvFlags flags;
        flags.masks_after_depthwise = tc.masks_after_dw;
        PreEncodeMasks masks;
        ggml_tensor* out =
            auralis::pre_encode(runner.ctx(), w.weights, x, flags, tc.prefix, nullptr, tc.record ? &masks : nullptr);
        ASSERT_NE(out, nullptr);
        ggml_context* ctx = runner.ctx();
        if (tc.prefix != nullptr) {
            // The last tensor is the returned one itself, found under the prefix, and not a copy
            // or a view of it.
            EXPECT_EQ(ggml_get_tensor(ctx, "enc.pre_encode.out"), out);
            for (const char* stage : {"mel_t", "conv0", "relu0", "conv2", "conv3", "relu3", "conv5", "conv6", "relu6",
                                      "permuted", "flat_pre", "flat", "linear"}) {
                EXPECT_NE(ggml_get_tensor(ctx, (std::string("enc.pre_encode.") + stage).c_str()), nullptr) << stage;
            }
        } else {
            // Without a prefix the stages stay unnamed, while the mask checks below still look for
            // the same fixed names.
            EXPECT_STREQ(ggml_get_name(out), "");
        }
        // The extent masks need both a record and the form that masks after the depthwise stage;
        // the valid masks need only the record.
        const bool extents = tc.record && tc.masks_after_dw;
        EXPECT_EQ(ggml_get_tensor(ctx, "pre_encode.valid_mask.s1") != nullptr, tc.record);
        EXPECT_EQ(ggml_get_tensor(ctx, "pre_encode.valid_mask.s2") != nullptr, tc.record);
        EXPECT_EQ(ggml_get_tensor(ctx, "pre_encode.valid_mask.s3") != nullptr, tc.record);
        EXPECT_EQ(ggml_get_tensor(ctx, "pre_encode.extent_mask.s2") != nullptr, extents);
        EXPECT_EQ(ggml_get_tensor(ctx, "pre_encode.extent_mask.s3") != nullptr, extents);
        // The record must point at the very tensors found by name. Without a record both sides are
        // null, so the comparison holds in all three cases.
        EXPECT_EQ(masks.valid_s1, ggml_get_tensor(ctx, "pre_encode.valid_mask.s1"));
        EXPECT_EQ(masks.extent_s3, ggml_get_tensor(ctx, "pre_encode.extent_mask.s3"));
    }
}

}  // namespace
