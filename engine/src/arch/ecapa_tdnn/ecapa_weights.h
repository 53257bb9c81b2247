// The tensors of an ECAPA-TDNN model file and their binding. Batch norms
// are stored folded (y = x * scale + shift); the aggregation and the
// pooling's first layer are stored as split parts, one per input, so the
// graph needs no concatenation.
#pragma once

#include <ggml.h>

#include <string>

#include "arch/ecapa_tdnn/ecapa_hparams.h"

namespace auralis::ecapa_tdnn {

struct ConvBnWeights {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    ggml_tensor* bn_scale = nullptr;
    ggml_tensor* bn_shift = nullptr;
};

struct SeWeights {
    ggml_tensor* c1_w = nullptr;  // [C, S]
    ggml_tensor* c1_b = nullptr;
    ggml_tensor* c2_w = nullptr;  // [S, C]
    ggml_tensor* c2_b = nullptr;
};

struct EcapaBlockWeights {
    ConvBnWeights tdnn1;
    ConvBnWeights res2[kRes2Scale - 1];  // [W, W, k] each
    ConvBnWeights tdnn2;
    SeWeights se;
};

struct EcapaWeights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* blk0_w = nullptr;         // [num_mels, C, k0]
    ggml_tensor* blk0_w_im2col = nullptr;  // [K0, C], derived
    ggml_tensor* blk0_b = nullptr;
    ggml_tensor* blk0_bn_scale = nullptr;
    ggml_tensor* blk0_bn_shift = nullptr;
    EcapaBlockWeights blocks[3];
    ggml_tensor* mfa_w[3] = {};  // [C, M], one per block output
    ggml_tensor* mfa_b = nullptr;
    ggml_tensor* mfa_bn_scale = nullptr;
    ggml_tensor* mfa_bn_shift = nullptr;
    ggml_tensor* asp_tdnn_x_w = nullptr;  // [M, A]
    ggml_tensor* asp_tdnn_mean_w = nullptr;
    ggml_tensor* asp_tdnn_std_w = nullptr;
    ggml_tensor* asp_tdnn_b = nullptr;
    ggml_tensor* asp_tdnn_bn_scale = nullptr;
    ggml_tensor* asp_tdnn_bn_shift = nullptr;
    ggml_tensor* asp_attn_w = nullptr;  // [A, M]
    ggml_tensor* asp_attn_b = nullptr;
    ggml_tensor* fc_w = nullptr;  // [2M, E]
    ggml_tensor* fc_b = nullptr;
    ggml_tensor* cls_l1_w = nullptr;  // [E, Hc]
    ggml_tensor* cls_l1_b = nullptr;
    ggml_tensor* cls_out_w = nullptr;  // [Hc, L]
    ggml_tensor* cls_out_b = nullptr;
};

// Binds every tensor in catalog order; 1 without a context, 4 at the first
// tensor missing or of the wrong type or shape.
auralis_status ecapa_tdnn_weights(ggml_context* ctx, const EcapaHparams* hparams, EcapaWeights* weights);

}  // namespace auralis::ecapa_tdnn
