// Inputs of the batched graphs: attention masks that hide the padding of
// each clip's row, and the packing of the clips' feature matrices into one
// zero-padded batch.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <span>
#include <vector>

namespace auralis {

// Writes a rows x width float mask to `tensor`: cell (r, j) is 0 where
// j < lengths[r] and -1e30 elsewhere. A null tensor is left alone. Throws
// std::invalid_argument when there are fewer lengths than rows or the tensor
// is not an allocated tensor of at least rows x width floats.
void upload_additive_mask(ggml_tensor* tensor, std::span<const int32_t> lengths, int32_t width, int32_t rows);

// The same, with 1 where j < lengths[r] and 0 elsewhere.
void upload_binary_mask(ggml_tensor* tensor, std::span<const int32_t> lengths, int32_t width, int32_t rows);

// Packs each clip's rows x lengths[c] matrix (row j at j * lengths[c] of its
// list) into `out` as a rows x width matrix, zero-padded on the right, clip c
// at c * rows * width. Throws std::invalid_argument when a clip's length is
// negative or above width, or its list holds fewer than rows x length floats.
void pack_batch_features(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                         std::span<const int32_t> lengths, int32_t rows, int32_t width);

}  // namespace auralis
