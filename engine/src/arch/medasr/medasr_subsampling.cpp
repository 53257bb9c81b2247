#include "arch/medasr/medasr_subsampling.h"

#include "blocks/conformer/convolutions.h"
#include "blocks/graph.h"

namespace auralis::medasr {

namespace {

// x [T, C_in, B] → ReLU(conv(x) + bias) [T_out, C_out, B], no padding.
ggml_tensor* conv_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
    ggml_tensor* y = conv1d_im2col(ctx, kernel, x, stride, 0, 1);
    if (y == nullptr) return nullptr;
    return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1)));
}

// The weight as the product takes it: quantised matrices are widened to F32
// in the graph.
ggml_tensor* product_weight(ggml_context* ctx, ggml_tensor* weight) {
    const bool plain = weight->type == GGML_TYPE_F32 || weight->type == GGML_TYPE_F16;
    return plain ? weight : ggml_cast(ctx, weight, GGML_TYPE_F32);
}

}  // namespace

ggml_tensor* medasr_subsampling(ggml_context* ctx, ggml_tensor* mel, const MedAsrWeights& w, const MedAsrHparams& hp) {
    ggml_tensor* x = ggml_reshape_3d(ctx, mel, mel->ne[0], mel->ne[1], mel->ne[3]);
    x = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32(ctx, w.dense_0_weight, x), w.dense_0_bias));  // [h, T, B]
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                                                // [T, h, B]
    x = conv_stage(ctx, x, w.conv_0_weight, w.conv_0_bias, hp.sub_stride);
    if (x == nullptr) return nullptr;
    x = conv_stage(ctx, x, w.conv_1_weight, w.conv_1_bias, hp.sub_stride);  // [T', C, B]
    if (x == nullptr) return nullptr;
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [C, T', B]
    return ggml_add(ctx, mul_mat_f32(ctx, product_weight(ctx, w.dense_1_weight), x), w.dense_1_bias);
}

}  // namespace auralis::medasr
