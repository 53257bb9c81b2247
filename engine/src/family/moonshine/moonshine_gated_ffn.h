// The decoder feed-forward of the Moonshine family: one projection to twice
// the inner width, whose first half carries the values and whose second half
// gates them through SiLU, then the projection back.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace auralis {

// x [D, n] → fc2 · (silu(gate) * value) + fc2_b with value and gate the
// first and the second `inner` rows of fc1 · x + fc1_b. Either bias may be
// null.
ggml_tensor* moonshine_gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                                 ggml_tensor* fc2_w, ggml_tensor* fc2_b, int64_t inner);

}  // namespace auralis
