/*
 * Prepares host-side arrays for batched graphs. Both mask functions share one path that checks the
 * arguments, builds the cells in a vector and copies them to the tensor's backend; the packer
 * fills a caller's vector and leaves the upload to the caller.
 */
#include "runtime/batch_inputs.h"

#include <ggml-backend.h>

#include <algorithm>
#include <stdexcept>

namespace auralis {

namespace {

// The mask as host values: `visible` where j < lengths[r], `hidden` elsewhere.
std::vector<float> mask_values(std::span<const int32_t> lengths, int32_t width, int32_t rows, float visible,
                               float hidden) {
    std::vector<float> cells(static_cast<size_t>(rows) * static_cast<size_t>(width), hidden);
    for (int32_t r = 0; r < rows; ++r) {
        // Clamping keeps the fill inside its row: at width 5, a length of 7 shows 5 cells and a
        // length of -1 shows none.
        const int32_t shown = std::clamp(lengths[static_cast<size_t>(r)], 0, width);
        float* row = cells.data() + static_cast<size_t>(r) * static_cast<size_t>(width);
        std::fill(row, row + shown, visible);
    }
    return cells;
}

void upload_mask(ggml_tensor* tensor, std::span<const int32_t> lengths, int32_t width, int32_t rows, float visible,
                 float hidden) {
    // Comes before the checks, so a null tensor never throws, even with too few lengths.
    if (tensor == nullptr) return;
    if (rows < 0 || width < 0 || lengths.size() < static_cast<size_t>(rows)) {
        throw std::invalid_argument("batch mask: fewer row lengths than rows");
    }
    const std::vector<float> cells = mask_values(lengths, width, rows, visible, hidden);
    const size_t bytes = cells.size() * sizeof(float);
    // Checked here so that the caller gets an exception, where ggml_backend_tensor_set would stop
    // the process on an assertion. A larger tensor is accepted and its tail stays unwritten.
    if (tensor->buffer == nullptr || ggml_nbytes(tensor) < bytes) {
        throw std::invalid_argument("batch mask: the mask tensor is not allocated or is smaller than the mask");
    }
    ggml_backend_tensor_set(tensor, cells.data(), 0, bytes);
}

}  // namespace

void upload_additive_mask(ggml_tensor* tensor, std::span<const int32_t> lengths, int32_t width, int32_t rows) {
    // Added to a score before a softmax, -1e30 brings its weight to zero, yet it is finite, so a
    // fully hidden row does not turn into NaN.
    upload_mask(tensor, lengths, width, rows, 0.0f, -1e30f);
}

void upload_binary_mask(ggml_tensor* tensor, std::span<const int32_t> lengths, int32_t width, int32_t rows) {
    upload_mask(tensor, lengths, width, rows, 1.0f, 0.0f);
}

void pack_batch_features(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                         std::span<const int32_t> lengths, int32_t rows, int32_t width) {
    if (rows < 0 || width < 0 || lengths.size() < features.size()) {
        throw std::invalid_argument("pack_batch_features: fewer lengths than clips");
    }
    const size_t n_rows = static_cast<size_t>(rows);
    const size_t row_width = static_cast<size_t>(width);
    // The zero fill supplies the padding and wipes what an earlier batch left in the vector.
    out.assign(features.size() * n_rows * row_width, 0.0f);
    for (size_t c = 0; c < features.size(); ++c) {
        const int32_t length = lengths[c];
        if (length < 0 || length > width || features[c].size() < n_rows * static_cast<size_t>(length)) {
            throw std::invalid_argument("pack_batch_features: a clip's length does not fit its features or the width");
        }
        const size_t clip_width = static_cast<size_t>(length);
        for (size_t j = 0; j < n_rows; ++j) {
            const float* from = features[c].data() + j * clip_width;
            // Source rows are clip_width apart, target rows row_width apart: with 2 rows of width
            // 4, row 1 of clip 1 starts at (1 * 2 + 1) * 4 = 12.
            std::copy(from, from + clip_width, out.begin() + static_cast<std::ptrdiff_t>((c * n_rows + j) * row_width));
        }
    }
}

}  // namespace auralis
