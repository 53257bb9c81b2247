// Weights widened after loading: half-precision pointwise-convolution
// kernels become F32 copies on a CPU primary.
#include <ggml-alloc.h>

#include "base/log.h"
#include "runtime/weights.h"

namespace auralis {

// Builds an F32 copy of each usable F16 kernel in a new context and buffer, then points the slots
// at the copies. Slots change only in the last loop, after every step that can fail, so any
// earlier return leaves them on the F16 tensors and both outputs null. On success with copies
// made, the caller owns the new context and buffer.
auralis_status promote_conv_pw_f32(const DeviceSelection& devices, const std::vector<ConvPwPromotion>& pairs,
                                   const char* tag, ggml_context** new_context, ggml_backend_buffer_t* new_buffer) {
    *new_context = nullptr;
    *new_buffer = nullptr;
    std::vector<ConvPwPromotion> halves;
    for (const ConvPwPromotion& pair : pairs) {
        // A tensor without data or a buffer has no values to read yet, so it is passed over along
        // with null entries and other types.
        if (pair.slot != nullptr && pair.f16 != nullptr && pair.f16->type == GGML_TYPE_F16 &&
            pair.f16->data != nullptr && pair.f16->buffer != nullptr)
            halves.push_back(pair);
    }
    if (devices.primary_kind != BackendKind::kCpu || devices.primary == nullptr || halves.empty())
        return AURALIS_STATUS_OK;

    // Room for one tensor header per copy and a small margin. The last field is no_alloc: the
    // context holds descriptions only, and the values go to the backend buffer.
    ggml_init_params init{halves.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context* context = ggml_init(init);
    if (context == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> promoted;
    for (const ConvPwPromotion& pair : halves) {
        ggml_tensor* f32 = ggml_new_tensor(context, GGML_TYPE_F32, GGML_MAX_DIMS, pair.f16->ne);
        if (f32 == nullptr) {
            ggml_free(context);
            return AURALIS_STATUS_OUT_OF_MEMORY;
        }
        ggml_set_name(f32, ggml_get_name(pair.f16));
        promoted.push_back(f32);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(context, devices.primary);
    if (buffer == nullptr) {
        engine_log(kLogError, "%s: conv_pw f32 promotion buffer alloc failed", tag);
        ggml_free(context);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_F16);
    if (traits == nullptr || traits->to_float == nullptr) {
        engine_log(kLogWarning, "%s: no f16 to_float trait \u2014 skipping conv pw promotion", tag);
        // The buffer is released before the context whose tensors it backs.
        guarded_buffer_free(buffer);
        ggml_free(context);
        return AURALIS_STATUS_OK;
    }
    std::vector<ggml_fp16_t> halves_data;
    std::vector<float> floats;
    for (size_t i = 0; i < halves.size(); ++i) {
        const ggml_tensor* source = halves[i].f16;
        const int64_t count = ggml_nelements(source);
        halves_data.resize(static_cast<size_t>(count));
        floats.resize(static_cast<size_t>(count));
        // Both transfers go through the backend and count bytes, not elements: a kernel of 1000
        // elements is read as 2000 bytes and written as 4000.
        ggml_backend_tensor_get(source, halves_data.data(), 0, ggml_nbytes(source));
        traits->to_float(halves_data.data(), floats.data(), count);
        ggml_backend_tensor_set(promoted[i], floats.data(), 0, ggml_nbytes(promoted[i]));
        *halves[i].slot = promoted[i];
    }
    *new_context = context;
    *new_buffer = buffer;
    engine_log(kLogInfo, "%s: promoted %zu conv pointwise weights from F16 \u2192 F32 for CPU backend", tag,
               halves.size());
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
