// SAN-M self-attention: multi-head attention whose values also feed a memory
// block, a depthwise convolution along time over every channel (a
// feed-forward sequential memory network), whose output is added to the
// attention's. The memory is padded symmetrically with (K - 1) / 2 zero
// frames on each side, so it keeps the length T.
#pragma once

#include <ggml.h>

#include "blocks/sanm/sanm_records.h"

namespace auralis {

// x [d_in, T, B] (already normalised) → attention output plus memory output,
// [d_model, T, B], without a residual to x. The fused attention runs when
// context.use_flash is set and no attn_mask is; otherwise an explicit softmax
// with the mask added to the scores. Returns null after logging why when a
// weight, a mask or a setting does not fit x.
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& weights,
                            const SanmBlockContext& context);

}  // namespace auralis
