/*
 * Moves selected matrix weights of a CPU model into ggml's repacking buffer and redirects the
 * callers' pointers to the copies. A weight is selected by its type first, then by a trial product
 * that the CPU device accepts or refuses. The copies share one buffer, are filled through a
 * temporary byte vector, and are handed over with their context once all of them are filled. The
 * source tensors are left in place with their storage.
 */
#include "runtime/weight_repack.h"

#include <cstring>

#include "base/log.h"

namespace auralis {

namespace {

constexpr double kRepackMiB = 1048576.0;

// The buffer must exist because the bytes are later read through the source's backend buffer. The
// cheap type test comes before the probe, which builds a small context on each call.
bool qualifies(const ggml_tensor* weight) {
    return weight != nullptr && weight->buffer != nullptr && repacking_pays_off(weight->type) &&
           repacks_for_products(weight);
}

}  // namespace

ggml_backend_buffer_type_t cpu_repack_buffer_type() {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_reg_t reg = cpu != nullptr ? ggml_backend_dev_backend_reg(cpu) : nullptr;
    if (reg == nullptr) return nullptr;
    auto extra_types = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    if (extra_types == nullptr) return nullptr;
    // The list ends with a null entry, and the list pointer itself may be null, so both are tested
    // before the name is read.
    for (ggml_backend_buffer_type_t* type = extra_types(cpu); type != nullptr && *type != nullptr; ++type) {
        if (std::strcmp(ggml_backend_buft_name(*type), "CPU_REPACK") == 0) return *type;
    }
    return nullptr;
}

bool repacks_for_products(const ggml_tensor* weight) {
    ggml_backend_buffer_type_t repack = cpu_repack_buffer_type();
    if (repack == nullptr || weight == nullptr || ggml_n_dims(weight) != 2) return false;
    // The device answers for a product whose weight lies in a repacking
    // buffer; an empty buffer of that type stands in for it.
    ggml_context* ctx = ggml_init({3 * ggml_tensor_overhead(), nullptr, true});
    if (ctx == nullptr) return false;
    // For a weight of 4096 x 1024, x is 4096 x 1 and the product 1024 x 1. The context is created
    // without tensor data, so its size covers just these three headers and the real weight's bytes
    // are not touched.
    ggml_tensor* w = ggml_new_tensor_2d(ctx, weight->type, weight->ne[0], weight->ne[1]);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, weight->ne[0], 1);
    ggml_tensor* product = ggml_mul_mat(ctx, w, x);
    ggml_backend_buffer_t placeholder = ggml_backend_buft_alloc_buffer(repack, 0);
    w->buffer = placeholder;
    const bool repacks =
        placeholder != nullptr && ggml_backend_dev_supports_op(ggml_backend_buft_get_device(repack), product);
    if (placeholder != nullptr) ggml_backend_buffer_free(placeholder);
    ggml_free(ctx);
    return repacks;
}

bool repacking_pays_off(ggml_type type) { return type == GGML_TYPE_Q4_0 || type == GGML_TYPE_IQ4_NL; }

auralis_status repack_matrix_weights(const DeviceSelection& devices, const std::vector<ggml_tensor**>& slots,
                                     const char* tag, ggml_context** new_context, ggml_backend_buffer_t* new_buffer) {
    *new_context = nullptr;
    *new_buffer = nullptr;
    if (devices.primary_kind != BackendKind::kCpu || devices.primary == nullptr) return AURALIS_STATUS_OK;
    std::vector<ggml_tensor**> chosen;
    for (ggml_tensor** slot : slots) {
        if (slot != nullptr && qualifies(*slot)) chosen.push_back(slot);
    }
    if (chosen.empty()) return AURALIS_STATUS_OK;
    ggml_context* context = ggml_init({chosen.size() * ggml_tensor_overhead() + 256, nullptr, true});
    if (context == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> copies;
    for (ggml_tensor** slot : chosen) {
        ggml_tensor* copy = ggml_dup_tensor(context, *slot);
        ggml_set_name(copy, ggml_get_name(*slot));
        copies.push_back(copy);
    }
    // A non-empty selection means the probe already found this buffer type, so it is not null
    // here.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(context, cpu_repack_buffer_type());
    if (buffer == nullptr) {
        engine_log(kLogError, "%s: the repacking buffer for %zu matrix weights could not be allocated", tag,
                   chosen.size());
        ggml_free(context);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> bytes;
    size_t total = 0;
    for (size_t i = 0; i < chosen.size(); ++i) {
        // The source is read through the slot at this moment, so a slot must be listed once: a
        // repeat would try to read the repacked copy.
        const ggml_tensor* source = *chosen[i];
        bytes.resize(ggml_nbytes(source));
        ggml_backend_tensor_get(source, bytes.data(), 0, bytes.size());
        ggml_backend_tensor_set(copies[i], bytes.data(), 0, bytes.size());  // repacks in one piece
        *chosen[i] = copies[i];
        total += bytes.size();
    }
    *new_context = context;
    *new_buffer = buffer;
    engine_log(kLogInfo, "%s: %zu matrix weights (%.1f MiB) repacked for the processor's products", tag, chosen.size(),
               double(total) / kRepackMiB);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
