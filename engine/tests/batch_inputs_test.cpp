// The batch inputs: the additive and binary padding masks written to a
// tensor, and the packing of the clips' feature matrices with zero padding.
#include "runtime/batch_inputs.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// A host tensor of `width` x `rows` floats, filled with 7 so untouched cells show.
class HostTensor {
public:
    HostTensor(int64_t width, int64_t rows) {
        // The context is made without room for tensor data (the `true`), so it holds metadata
        // alone and the values live in the buffer allocated below; nothing can be written to the
        // tensor before that allocation.
        ctx_ = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
        tensor_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, width, rows);
        buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type());
        const std::vector<float> sevens(static_cast<size_t>(width * rows), 7.0f);
        ggml_backend_tensor_set(tensor_, sevens.data(), 0, ggml_nbytes(tensor_));
    }
    ~HostTensor() {
        // The context does not own this buffer, so each needs its own free.
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    // A copy would free the same buffer and context a second time.
    HostTensor(const HostTensor&) = delete;
    HostTensor& operator=(const HostTensor&) = delete;

    ggml_tensor* get() const { return tensor_; }
    // Reads the tensor back in memory order, width first, so the rows follow one another as they
    // do in the expected lists.
    std::vector<float> values() const {
        std::vector<float> out(static_cast<size_t>(ggml_nelements(tensor_)));
        ggml_backend_tensor_get(tensor_, out.data(), 0, ggml_nbytes(tensor_));
        return out;
    }

private:
    ggml_context* ctx_ = nullptr;
    ggml_tensor* tensor_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

// Finite but huge: added to a score before a softmax it leaves a weight of zero. The comparison is
// exact, so the upload has to write this very float.
constexpr float kHidden = -1e30f;

TEST(BatchMasks, RowsShowTheirLengths) {
    using Upload = void (*)(ggml_tensor*, std::span<const int32_t>, int32_t, int32_t);
    // A length outside 0..width acts as the nearest bound: with width 2, the lengths {0, 9, -1}
    // hide both cells, show both and hide both. Lengths beyond the row count are not read.
    const struct {
        const char* what;
        Upload upload;
        std::vector<int32_t> lengths;
        int32_t width;
        int32_t rows;
        std::vector<float> expected;  // the whole tensor, rows x width
    } cases[] = {
        {"additive", &auralis::upload_additive_mask, {2, 4}, 4, 2, {0, 0, kHidden, kHidden, 0, 0, 0, 0}},
        {"binary", &auralis::upload_binary_mask, {2, 4}, 4, 2, {1, 1, 0, 0, 1, 1, 1, 1}},
        {"additive, empty and over-long rows",
         &auralis::upload_additive_mask,
         {0, 9, -1},
         2,
         3,
         {kHidden, kHidden, 0, 0, kHidden, kHidden}},
        {"binary, extra lengths are ignored", &auralis::upload_binary_mask, {1, 3, 5}, 3, 1, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        HostTensor tensor(c.width, c.rows);
        c.upload(tensor.get(), c.lengths, c.width, c.rows);
        EXPECT_EQ(tensor.values(), c.expected) << c.what;
    }
}

TEST(BatchMasks, RefusesWhatDoesNotFit) {
    const std::vector<int32_t> two = {1, 2};
    EXPECT_NO_THROW(auralis::upload_additive_mask(nullptr, two, 4, 2)) << "a null tensor is left alone";
    EXPECT_NO_THROW(auralis::upload_binary_mask(nullptr, two, 4, 2));
    HostTensor small(4, 2);
    EXPECT_THROW(auralis::upload_additive_mask(small.get(), two, 4, 3), std::invalid_argument) << "3 rows, 2 lengths";
    // Three lengths satisfy three rows, which leaves the size as the only reason to refuse: 4 x 3
    // needs 12 floats and the tensor has 8.
    const std::vector<int32_t> three = {1, 2, 3};
    EXPECT_THROW(auralis::upload_binary_mask(small.get(), three, 4, 3), std::invalid_argument) << "tensor too small";
    EXPECT_THROW(auralis::upload_binary_mask(small.get(), two, 5, 2), std::invalid_argument) << "rows too wide";
    // The checks must come before the first write, or a refused upload would leave a half-written
    // mask.
    EXPECT_EQ(small.values(), std::vector<float>(8, 7.0f)) << "nothing written on refusal";
}

TEST(PackBatchFeatures, PadsEachClipOnTheRight) {
    // The old 99 must be gone afterwards: the output is replaced, not appended to.
    std::vector<float> out = {99.0f};
    // Clip 0: 2 rows x 2, clip 1: 2 rows x 3; width 3.
    auralis::pack_batch_features(out, {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}, std::vector<int32_t>{2, 3}, 2, 3);
    // Padding goes at the end of each row, not of each clip: clip 0 becomes {1, 2, 0} and {3, 4,
    // 0}, while clip 1 already fills its width.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10}));
    auralis::pack_batch_features(out, {{1}, {}}, std::vector<int32_t>{1, 0}, 1, 2);
    EXPECT_EQ(out, (std::vector<float>{1, 0, 0, 0})) << "an empty clip is all padding; the output is resized";
    // With no clips the size is 0 x 4 x 4, so the earlier contents are dropped too.
    auralis::pack_batch_features(out, {}, std::vector<int32_t>{}, 4, 4);
    EXPECT_TRUE(out.empty());
}

TEST(PackBatchFeatures, RefusesClipsThatDoNotFit) {
    std::vector<float> out;
    // Each case breaks one rule and keeps the others. In the second, 2 rows of length 2 need 4
    // features and only 3 are given, though the length fits the width.
    const struct {
        const char* what;
        std::vector<std::vector<float>> features;
        std::vector<int32_t> lengths;
        int32_t rows;
        int32_t width;
    } cases[] = {
        {"longer than the width", {{1, 2, 3}}, {3}, 1, 2},
        {"fewer features than rows x length", {{1, 2, 3}}, {2}, 2, 4},
        {"negative length", {{1}}, {-1}, 1, 2},
        {"fewer lengths than clips", {{1}, {2}}, {1}, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(auralis::pack_batch_features(out, c.features, c.lengths, c.rows, c.width), std::invalid_argument)
            << c.what;
    }
}

}  // namespace
