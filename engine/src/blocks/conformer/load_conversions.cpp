/*
 * Derives new weight tensors from loaded ones, so that the graph can use cheaper or better suited
 * forms. The batch-norm fold reads four statistics per block to the host, combines them and
 * uploads two vectors into a context and buffer that the caller then owns. The other two functions
 * only collect addresses of weight fields from the blocks and hand them to the runtime's promotion
 * and repacking. The statistics must be bound before the fold runs.
 */
#include "blocks/conformer/load_conversions.h"

#include <ggml-alloc.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/log.h"
#include "runtime/tensor_binding.h"
#include "runtime/weight_repack.h"
#include "runtime/weights.h"

namespace auralis {

namespace {

// One statistic of a block: present, F32 and [channels]; its values on the host.
bool read_statistic(const ggml_tensor* tensor, const char* what, int block, int64_t channels, const char* arch,
                    std::vector<float>& values) {
    if (tensor == nullptr) {
        engine_log(kLogError, "%s: block %d has no batch-norm %s to fold", arch, block, what);
        return false;
    }
    // All four extents are compared, so a [1, channels] tensor is refused although it holds the
    // right number of values.
    const bool vector = tensor->ne[0] == channels && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
    if (tensor->type != GGML_TYPE_F32 || !vector) {
        engine_log(kLogError,
                   "%s: batch-norm tensor \"%s\" must be F32 [%lld] to be folded, got %s [%lld, %lld, %lld, %lld]",
                   arch, tensor->name, static_cast<long long>(channels), ggml_type_name(tensor->type),
                   static_cast<long long>(tensor->ne[0]), static_cast<long long>(tensor->ne[1]),
                   static_cast<long long>(tensor->ne[2]), static_cast<long long>(tensor->ne[3]));
        return false;
    }
    return tensor_to_f32(tensor, values, arch);
}

// The first channel whose variance leaves no positive denominator, or -1.
int64_t first_bad_variance(const std::vector<float>& var) {
    for (size_t c = 0; c < var.size(); ++c) {
        // The negated comparison also catches NaN, which a test for <= 0 would let through. A
        // variance of 0 passes, because the epsilon alone keeps the denominator positive.
        if (!(var[c] + kBatchNormEpsilon > 0.0f)) return static_cast<int64_t>(c);
    }
    return -1;
}

}  // namespace

bool fold_batch_norm(const BatchNormTensors& bn, int64_t channels, int block, const char* arch,
                     std::vector<float>& scale, std::vector<float>& shift) {
    std::vector<float> gamma, beta, mean, var;
    // Reading stops at the first statistic refused. The outputs are resized only after all checks,
    // so a refusal leaves them as they were.
    if (!read_statistic(bn.weight, "weight", block, channels, arch, gamma) ||
        !read_statistic(bn.bias, "bias", block, channels, arch, beta) ||
        !read_statistic(bn.running_mean, "running mean", block, channels, arch, mean) ||
        !read_statistic(bn.running_var, "running variance", block, channels, arch, var)) {
        return false;
    }
    if (const int64_t c = first_bad_variance(var); c >= 0) {
        engine_log(kLogError,
                   "%s: batch-norm tensor \"%s\" holds the variance %g at channel %lld; variance + %g must be "
                   "positive",
                   arch, bn.running_var->name, double(var[size_t(c)]), static_cast<long long>(c),
                   double(kBatchNormEpsilon));
        return false;
    }
    scale.resize(size_t(channels));
    shift.resize(size_t(channels));
    for (size_t e = 0; e < size_t(channels); ++e) {
        // Follows from (x - mean) / sqrt(var + eps) * gamma + beta by collecting the factors of x.
        // Leaving the epsilon aside, gamma 2, var 4, mean 3 and beta 1 give scale 1 and shift -2;
        // x = 5 then becomes 3 in both forms. The shift uses the finished scale, so this line must
        // come first.
        scale[e] = gamma[e] / std::sqrt(var[e] + kBatchNormEpsilon);
        shift[e] = beta[e] - mean[e] * scale[e];
    }
    return true;
}

auralis_status fold_batch_norms(ggml_backend_t backend, int64_t channels, std::span<const BatchNormFold> blocks,
                                const char* tag, ggml_context** ctx, ggml_backend_buffer_t* buffer) {
    // *ctx and *buffer are not written on this path, so the caller must have set them to null
    // beforehand if it frees them later.
    if (blocks.empty()) return AURALIS_STATUS_OK;
    // Room for the metadata of two tensors per block plus some slack. The last field is no_alloc:
    // the tensors get their data only from the backend buffer allocated below, so all of them must
    // be created before that allocation.
    ggml_init_params params{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
    *ctx = ggml_init(params);
    if (*ctx == nullptr) {
        engine_log(kLogError, "%s: BatchNorm-fusion context allocation failed — out of memory.", tag);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    for (const BatchNormFold& block : blocks) {
        *block.scale = ggml_new_tensor_1d(*ctx, GGML_TYPE_F32, channels);
        *block.shift = ggml_new_tensor_1d(*ctx, GGML_TYPE_F32, channels);
    }
    *buffer = ggml_backend_alloc_ctx_tensors(*ctx, backend);
    if (*buffer == nullptr) {
        engine_log(kLogError, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", tag);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    std::vector<float> scale, shift;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // On a refusal the slots of all blocks already point at the new tensors, but from this
        // block on their values have not been written. The caller must drop the weights along with
        // the context and buffer.
        if (!fold_batch_norm(*blocks[i].statistics, channels, static_cast<int>(i), tag, scale, shift)) {
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        // The set call finishes its copy before returning, so the two host vectors can be reused
        // for the next block.
        ggml_backend_tensor_set(*blocks[i].scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(*blocks[i].shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return AURALIS_STATUS_OK;
}

auralis_status fold_batch_norms(ggml_backend_t backend, const FastConformerConfig& config, FastConformerWeights& w,
                                ggml_context** ctx, ggml_backend_buffer_t* buffer) {
    const size_t blocks = w.blocks.size();
    if (config.conv_norm_type != ConvNorm::kBatchNorm || blocks == 0) return AURALIS_STATUS_OK;
    // Blocks and statistics are paired by index, so unequal counts would read past the end or fold
    // the wrong block.
    if (w.batch_norms.size() != blocks) {
        engine_log(kLogError, "%s: %zu batch norms for %zu blocks", config.arch, w.batch_norms.size(), blocks);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<BatchNormFold> folds;
    for (size_t i = 0; i < blocks; ++i) {
        // The entries hold addresses of elements inside w, so neither of its vectors may be
        // resized until the fold has returned.
        folds.push_back({&w.batch_norms[i], &w.blocks[i].batch_norm_scale, &w.blocks[i].batch_norm_shift});
    }
    return fold_batch_norms(backend, config.d_model, folds, config.arch, ctx, buffer);
}

auralis_status promote_conv_pw_f32(const DeviceSelection& devices, std::vector<ConformerLayerWeights>& blocks,
                                   const char* tag, ggml_context** ctx, ggml_backend_buffer_t* buffer) {
    std::vector<ConvPwPromotion> pairs;
    for (ConformerLayerWeights& block : blocks) {
        for (ggml_tensor** slot : {&block.pointwise1_weight, &block.pointwise2_weight}) {
            // Missing kernels and kernels of other types are left out. Each pair keeps the address
            // of the block's field together with the tensor it holds now.
            if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) pairs.push_back({slot, *slot});
        }
    }
    // The vector of pairs selects the runtime's overload, so this is not a recursive call.
    return promote_conv_pw_f32(devices, pairs, tag, ctx, buffer);
}

auralis_status repack_conformer_matrices(const DeviceSelection& devices, std::vector<ConformerLayerWeights>& blocks,
                                         const char* tag, ggml_context** ctx, ggml_backend_buffer_t* buffer) {
    std::vector<ggml_tensor**> slots;
    for (ConformerLayerWeights& b : blocks) {
        for (ggml_tensor** slot :
             {&b.ff1_linear1_weight, &b.ff1_linear2_weight, &b.linear_q_weight, &b.linear_k_weight, &b.linear_v_weight,
              &b.linear_out_weight, &b.linear_pos_weight, &b.ff2_linear1_weight, &b.ff2_linear2_weight}) {
            // The address of the field is listed, not its tensor, and null fields are not filtered
            // out here. With nine matrices per block, 24 blocks give 216 slots.
            slots.push_back(slot);
        }
    }
    return repack_matrix_weights(devices, slots, tag, ctx, buffer);
}

}  // namespace auralis
