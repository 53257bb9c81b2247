// What a FastConformer loader computes from the weights once they are
// loaded: the convolution batch norms folded into a scale and a shift per
// channel, and, on a CPU primary, F32 copies of half-precision pointwise
// kernels (the CPU's F16 convolution products are slower than widening once).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <span>
#include <vector>

#include "auralis.h"
#include "blocks/conformer/fastconformer_config.h"
#include "blocks/conformer/fastconformer_weights.h"
#include "runtime/devices.h"

namespace auralis {

// The epsilon under the square root of the folded batch norm.
inline constexpr float kBatchNormEpsilon = 1e-5f;

// One block's batch norm on the host: per channel scale = gamma /
// sqrt(var + eps) and shift = beta - mean * scale (both resized to
// `channels`). False after logging why, led by `arch`: a statistic missing,
// not F32 [channels] or unreadable, or var + eps <= 0 (a NaN would otherwise
// enter every graph).
bool fold_batch_norm(const BatchNormTensors& bn, int64_t channels, int block, const char* arch,
                     std::vector<float>& scale, std::vector<float>& shift);

// One block's batch-norm statistics and the two slots its fold points at the
// folded scale and shift.
struct BatchNormFold {
    const BatchNormTensors* statistics = nullptr;
    ggml_tensor** scale = nullptr;
    ggml_tensor** shift = nullptr;
};

// Per block scale = gamma / sqrt(var + eps) and shift = beta - mean * scale,
// as two F32 [channels] tensors in a new context and buffer on `backend`
// (handed to the caller in *ctx and *buffer, also when a later step fails).
// Nothing to do (0, nothing made) for no blocks. 4 when fold_batch_norm
// refuses a block; 7 when the context or buffer cannot be made. Every
// refusal is one line led by `tag`.
auralis_status fold_batch_norms(ggml_backend_t backend, int64_t channels, std::span<const BatchNormFold> blocks,
                                const char* tag, ggml_context** ctx, ggml_backend_buffer_t* buffer);

// For a batch-norm convolution: per block scale = gamma / sqrt(var + eps)
// and shift = beta - mean * scale, as two F32 [d_model] tensors in a new
// context and buffer on `backend` (handed to the caller in *ctx and *buffer,
// also when a later step fails), pointed at by the block's batch_norm_scale
// and batch_norm_shift. Nothing to do (0, nothing made) for a layer-norm
// convolution or no blocks. 4 when fold_batch_norm refuses a block; 7 when
// the context or buffer cannot be made.
auralis_status fold_batch_norms(ggml_backend_t backend, const FastConformerConfig& config,
                                FastConformerWeights& weights, ggml_context** ctx, ggml_backend_buffer_t* buffer);

// promote_conv_pw_f32 over the F16 pointwise kernels (pointwise1 and
// pointwise2) of every block.
auralis_status promote_conv_pw_f32(const DeviceSelection& devices, std::vector<ConformerLayerWeights>& blocks,
                                   const char* tag, ggml_context** ctx, ggml_backend_buffer_t* buffer);

// repack_matrix_weights over the matrices every block uses only as the
// weight of a product: the feed-forward linears and the attention's query,
// key, value, output and position projections.
auralis_status repack_conformer_matrices(const DeviceSelection& devices, std::vector<ConformerLayerWeights>& blocks,
                                         const char* tag, ggml_context** ctx, ggml_backend_buffer_t* buffer);

}  // namespace auralis
