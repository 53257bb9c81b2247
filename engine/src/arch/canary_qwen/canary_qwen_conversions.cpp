/*
 * Rewrites weights once they are placed: batch norms are folded on the last backend in the list,
 * and selected F16 and BF16 tensors go through promote_to_f32. Two collectors gather the addresses
 * of the tensor pointers inside the weight records, so a promotion can redirect the records
 * themselves. Each conversion has its own context and buffer in the model, which must outlive the
 * graphs that read the new tensors.
 */
#include "arch/canary_qwen/canary_qwen_conversions.h"

#include <vector>

#include "base/log.h"
#include "blocks/conformer/load_conversions.h"

namespace auralis::canary_qwen {

namespace {

// The slots point into the elements of w.blocks, so that vector must not grow or move while they
// are in use.
std::vector<ggml_tensor**> conv_kernels(Weights& w) {
    std::vector<ggml_tensor**> slots;
    for (ConformerLayerWeights& b : w.blocks) {
        slots.insert(slots.end(), {&b.pointwise1_weight, &b.depthwise_weight, &b.pointwise2_weight});
    }
    return slots;
}

// The embedding table is listed once although it also serves as the output head. Biases and norm
// weights are not collected.
std::vector<ggml_tensor**> linear_matrices(Weights& w) {
    std::vector<ggml_tensor**> slots{&w.pre_encode.out_weight};
    for (ConformerLayerWeights& b : w.blocks) {
        slots.insert(slots.end(), {&b.ff1_linear1_weight, &b.ff1_linear2_weight, &b.linear_q_weight, &b.linear_k_weight,
                                   &b.linear_v_weight, &b.linear_out_weight, &b.linear_pos_weight,
                                   &b.ff2_linear1_weight, &b.ff2_linear2_weight});
    }
    slots.insert(slots.end(), {&w.proj_w, &w.token_embd});
    for (DecoderBlock& b : w.decoder) {
        slots.insert(slots.end(), {&b.lm.wq, &b.lm.wk, &b.lm.wv, &b.lm.wo, &b.gate, &b.up, &b.lm.down});
    }
    return slots;
}

}  // namespace

auralis_status fuse_batch_norm(CanaryQwenModel& model) {
    // Without this test an empty backend list would reach back(), which is undefined on an empty
    // vector.
    if (model.weights.blocks.empty() || model.devices.backends.empty()) return AURALIS_STATUS_OK;
    return fold_batch_norms(model.devices.backends.back(), encoder_config(model.hparams), model.weights,
                            &model.batch_norm.context, &model.batch_norm.buffer);
}

auralis_status promote_f16_conv(CanaryQwenModel& model) {
    const F32Promotion how{GGML_TYPE_F16, "canary_qwen: conv F16->F32 promotion buffer alloc failed",
                           "canary_qwen: no f16 to_float trait \u2014 skipping conv promotion"};
    size_t promoted = 0;
    if (auto s = promote_to_f32(model.devices.primary, conv_kernels(model.weights), how, &model.f16_kernels.context,
                                &model.f16_kernels.buffer, &promoted);
        s) {
        return s;
    }
    if (promoted > 0) engine_log(kLogInfo, "canary_qwen: promoted %zu F16 conv weights to F32", promoted);
    return AURALIS_STATUS_OK;
}

auralis_status promote_bf16_linear(CanaryQwenModel& model) {
    // On another primary the BF16 matrices stay as loaded.
    if (model.devices.primary_kind != BackendKind::kCpu) return AURALIS_STATUS_OK;
    const F32Promotion how{GGML_TYPE_BF16, "canary_qwen: BF16\u2192F32 linear promotion buffer alloc failed",
                           "canary_qwen: no bf16 to_float trait \u2014 skipping linear promotion"};
    size_t promoted = 0;
    if (auto s = promote_to_f32(model.devices.primary, linear_matrices(model.weights), how,
                                &model.bf16_matrices.context, &model.bf16_matrices.buffer, &promoted);
        s) {
        return s;
    }
    if (promoted > 0) {
        engine_log(kLogInfo, "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend", promoted);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::canary_qwen
