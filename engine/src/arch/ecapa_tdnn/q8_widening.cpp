/*
 * Turns Q8_0 weights into F16 in two independent halves: the values, converted in block ranges by
 * several workers, and the tensor descriptors, rewritten in place. The descriptor half moves no
 * data, so a context and its buffer agree only once both halves are done.
 */
#include "arch/ecapa_tdnn/q8_widening.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_hparams.h"
#include "base/log.h"
#include "base/threads.h"

namespace auralis::ecapa_tdnn {

namespace {

constexpr int64_t kBlockValues = 32;

// One worker's share: Q8_0 to F32 in a scratch buffer, then F32 to F16.
void q8_0_to_f16_range(const uint8_t* q8, int64_t first, int64_t end, ggml_fp16_t* out) {
    const ggml_type_traits* q8_traits = ggml_get_type_traits(GGML_TYPE_Q8_0);
    const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
    // Holds the whole range in F32, so 64 blocks take 2048 floats of scratch.
    std::vector<float> scratch(size_t((end - first) * kBlockValues));
    q8_traits->to_float(q8 + size_t(first) * block_bytes, scratch.data(), (end - first) * kBlockValues);
    ggml_fp32_to_fp16_row(scratch.data(), out + first * kBlockValues, (end - first) * kBlockValues);
}

}  // namespace

int32_t q8_0_worker_count(int64_t blocks) {
    // 127 blocks still give one worker, 128 give two if the thread budget allows.
    if (blocks / 64 < 2) return 1;
    return int32_t(std::min<int64_t>(blocks / 64, cpu_thread_budget(kDefaultThreadCap)));
}

auralis_status widen_q8_0(const void* q8, int64_t blocks, int32_t workers, ggml_fp16_t* out) {
    const auto* bytes = static_cast<const uint8_t*>(q8);
    try {
        parallel_for(workers, [&](int32_t w) {
            // Multiplying before dividing leaves no gap or overlap: 130 blocks on 4 workers split
            // at 0, 32, 65, 97 and 130.
            const int64_t first = int64_t(w) * blocks / workers, end = int64_t(w + 1) * blocks / workers;
            if (end > first) q8_0_to_f16_range(bytes, first, end, out);
        });
    } catch (const std::exception& e) {
        engine_log(kLogError, "%s: Q8_0 widening failed: %s", kArchName, e.what());
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    return AURALIS_STATUS_OK;
}

int32_t widen_q8_0_descriptors(ggml_context* ctx) {
    int32_t widened = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        t->nb[1] = t->nb[0] * size_t(t->ne[0]);
        // Each stride builds on the one before, so nb[1] must be set first.
        for (int i = 2; i < GGML_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * size_t(t->ne[i - 1]);
        ++widened;
    }
    return widened;
}

}  // namespace auralis::ecapa_tdnn
