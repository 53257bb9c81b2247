// The convolutional subsampling in front of the conformer encoders: log-mel
// frames become encoder frames eight times shorter, through a full 3x3
// stride-2 convolution and twice a depthwise 3x3 stride-2 convolution followed
// by a pointwise 1x1 convolution, ReLUs, flattening of channels and frequency,
// and a linear projection to the model width.
//
// Each stride-2 stage maps an extent n to (n - 1) / 2 + 1, or n / 2 + 1 in the
// causal form (padding 2; the extra frame symmetric padding makes is zeroed
// and finally cut off).
#pragma once

#include <ggml.h>

#include "blocks/conformer/conformer_records.h"

namespace auralis {

// The twelve tensors of "enc.pre_encode.*". Biases are optional.
struct PreEncodeWeights {
    ggml_tensor* conv0_weight = nullptr;  // [3, 3, 1, C]
    ggml_tensor* conv0_bias = nullptr;    // [C]
    ggml_tensor* conv2_weight = nullptr;  // [3, 3, 1, C] depthwise
    ggml_tensor* conv2_bias = nullptr;
    ggml_tensor* conv3_weight = nullptr;  // [1, 1, C, C] pointwise
    ggml_tensor* conv3_bias = nullptr;
    ggml_tensor* conv5_weight = nullptr;  // [3, 3, 1, C] depthwise
    ggml_tensor* conv5_bias = nullptr;
    ggml_tensor* conv6_weight = nullptr;  // [1, 1, C, C] pointwise
    ggml_tensor* conv6_bias = nullptr;
    ggml_tensor* out_weight = nullptr;  // [C * F', d_model]
    ggml_tensor* out_bias = nullptr;    // [d_model]
};

// The mask inputs pre_encode creates, F32 [1, T_s, 1, B] each (T_s the time
// extent where it is applied). The caller fills them before computing: 1 for
// the frames of each sequence within its valid length at that stage, else 0.
// Only the masks the chosen form uses are set; start with an empty record.
struct PreEncodeMasks {
    ggml_tensor* valid_s1 = nullptr;   // "pre_encode.valid_mask.s1"
    ggml_tensor* valid_s2 = nullptr;   // "pre_encode.valid_mask.s2"
    ggml_tensor* valid_s3 = nullptr;   // "pre_encode.valid_mask.s3"
    ggml_tensor* extent_s2 = nullptr;  // "pre_encode.extent_mask.s2"
    ggml_tensor* extent_s3 = nullptr;  // "pre_encode.extent_mask.s3"
};

// mel [T, F, 1, B] F32 → [d_model, T', B]. With a name prefix every stage is
// named "<prefix>.<stage>". `arch` leads the error messages ("conformer" when
// null). Null after logging why on an error.
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& weights, ggml_tensor* mel,
                        const ConformerConvFlags& flags, const char* name_prefix, const char* arch,
                        PreEncodeMasks* masks);

}  // namespace auralis
