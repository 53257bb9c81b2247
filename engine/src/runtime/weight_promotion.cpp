// Weights widened to F32 after loading, for backends whose products on the
// narrow type are slow or missing.
#include <ggml-alloc.h>

#include "base/log.h"
#include "runtime/devices.h"
#include "runtime/tensor_binding.h"
#include "runtime/weights.h"

namespace auralis {

namespace {

bool convertible(ggml_type type) {
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    return traits != nullptr && traits->to_float != nullptr;
}

}  // namespace

// Collects the slots holding a tensor of the type to widen, fills an F32 copy of each and switches
// the slots at the end. OK with *promoted at 0 means that the slots are unchanged and there is
// nothing to free. The source tensors are not released here.
auralis_status promote_to_f32(ggml_backend_t backend, const std::vector<ggml_tensor**>& slots, const F32Promotion& how,
                              ggml_context** new_context, ggml_backend_buffer_t* new_buffer, size_t* promoted) {
    *new_context = nullptr;
    *new_buffer = nullptr;
    *promoted = 0;
    std::vector<ggml_tensor**> chosen;
    for (ggml_tensor** slot : slots) {
        // A slot listed twice gets two copies and ends up pointing at the second.
        if (slot != nullptr && *slot != nullptr && (*slot)->type == how.from) chosen.push_back(slot);
    }
    if (backend == nullptr || chosen.empty()) return AURALIS_STATUS_OK;
    ggml_context* context = ggml_init({chosen.size() * ggml_tensor_overhead() + 256, nullptr, true});
    if (context == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> copies;
    for (ggml_tensor** slot : chosen) {
        // ggml_n_dims leaves out trailing extents of 1 and ggml_new_tensor puts them back, so the
        // copy has the same four extents as its source.
        ggml_tensor* copy = ggml_new_tensor(context, GGML_TYPE_F32, ggml_n_dims(*slot), (*slot)->ne);
        if (copy == nullptr) {
            ggml_free(context);
            return AURALIS_STATUS_OUT_OF_MEMORY;
        }
        ggml_set_name(copy, ggml_get_name(*slot));
        copies.push_back(copy);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(context, backend);
    if (buffer == nullptr) {
        engine_log(kLogError, "%s", how.alloc_failed);
        ggml_free(context);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (!convertible(how.from)) {
        engine_log(kLogWarning, "%s", how.no_conversion);
        guarded_buffer_free(buffer);
        ggml_free(context);
        return AURALIS_STATUS_OK;
    }
    std::vector<float> values;
    for (size_t i = 0; i < chosen.size(); ++i) {
        // One failed read gives up every copy, including those already filled, as the slots must
        // change together or not at all.
        if (!tensor_to_f32(*chosen[i], values, "promote_to_f32")) {
            guarded_buffer_free(buffer);
            ggml_free(context);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        // The size is that of the F32 copy: a 256x4 tensor has 1024 elements and takes 4096 bytes,
        // whatever its source occupied.
        ggml_backend_tensor_set(copies[i], values.data(), 0, ggml_nbytes(copies[i]));
    }
    // Only now do the slots point at the copies: a failure leaves them alone.
    for (size_t i = 0; i < chosen.size(); ++i) *chosen[i] = copies[i];
    *new_context = context;
    *new_buffer = buffer;
    *promoted = chosen.size();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
