// What the load computes from the placed weights before any graph uses
// them: every encoder block's convolution batch norm folded into a scale
// and a shift, F32 copies of F16 convolution kernels, and, on a CPU
// primary, F32 copies of BF16 matrices. Each leaves the weight records
// pointing at the tensors the graphs use; the copies live in the model's
// own storage.
#pragma once

#include "arch/canary_qwen/canary_qwen_model.h"
#include "auralis.h"

namespace auralis::canary_qwen {

// Each returns 0 when there is nothing to do, 7 when memory runs out.
auralis_status fuse_batch_norm(CanaryQwenModel& model);
auralis_status promote_f16_conv(CanaryQwenModel& model);
auralis_status promote_bf16_linear(CanaryQwenModel& model);

}  // namespace auralis::canary_qwen
