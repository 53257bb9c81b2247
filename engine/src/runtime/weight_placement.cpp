// Where the weights of a model go: left in a read-only mapping of the model
// file when the device can read it there, otherwise copied into one buffer of
// the primary backend; and the release of both.
#include <ggml-alloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/platform.h"
#include "base/switches.h"
#include "runtime/weight_file_span.h"
#include "runtime/weights.h"

namespace auralis {
namespace {

constexpr double kMiB = 1048576.0;

// The tally of one placement, kept for the log line and for choosing the reason when mapping is
// given up. A tensor under converted or misaligned was passed over by mapping, so it appears again
// under copied, which is counted afterwards.
struct PlacementCounts {
    size_t mapped = 0;
    size_t mapped_bytes = 0;
    size_t converted = 0;
    size_t misaligned = 0;
    size_t copied = 0;
    size_t copied_bytes = 0;
};

// A tensor whose stored bytes match its declaration, with the address of those bytes inside the
// mapping.
struct MapCandidate {
    ggml_tensor* tensor;
    char* address;
};

const char* placement_device_name(ggml_backend_dev_t device) {
    const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    return name != nullptr ? name : "?";
}

const char* buffer_type_name(ggml_backend_buffer_t buffer) {
    return buffer != nullptr ? ggml_backend_buft_name(ggml_backend_buffer_get_type(buffer)) : "-";
}

// A view uses the storage of its source, so it is not counted as lacking its own.
bool unallocated(const ggml_tensor* tensor) { return tensor->data == nullptr && tensor->view_src == nullptr; }

bool has_unallocated_tensor(ggml_context* weights) {
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (unallocated(t)) return true;
    }
    return false;
}

// Why the weights cannot stay mapped, or null when mapping may be tried.
const char* mapping_refusal(const DeviceSelection& devices, const auralis_model_params& params) {
    if (params.no_mmap) return "memory mapping disabled";
    if (env_flag("AURALIS_NO_MMAP")) return "memory mapping disabled";
    ggml_backend_dev_t device = ggml_backend_get_device(devices.primary);
    if (device == nullptr) return "device keeps weights in its own memory";
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    // Both capabilities are required, since the mapping is handed to the device as a host pointer
    // to wrap in a buffer.
    if (!props.caps.buffer_from_host_ptr || !props.caps.mmap_support) return "device keeps weights in its own memory";
    if (devices.primary_kind == BackendKind::kMetal) {
        // On Metal this variable can force copying: "*" matches every device, any other text
        // matches as a part of the device name.
        const char* marked = env_value("AURALIS_TEST_METAL_NO_SIMDGROUP_MM");
        if (marked != nullptr &&
            (std::strcmp(marked, "*") == 0 || std::strstr(placement_device_name(device), marked) != nullptr))
            return "device keeps weights in its own memory";
    }
    return nullptr;
}

// The tensors that can point straight into the mapping.
std::vector<MapCandidate> map_candidates(gguf_context* gguf, ggml_context* weights, const WeightStorage& storage,
                                         PlacementCounts* counts, size_t* largest) {
    std::vector<MapCandidate> candidates;
    const uint64_t data_start = gguf_get_data_offset(gguf);
    // The sizes are unsigned, so a data start beyond the end of the mapping would wrap the
    // subtraction below into a huge space.
    if (data_start > storage.mapping_size) return candidates;
    const uint64_t space = storage.mapping_size - data_start;
    // GGUF tensor offsets count from the start of the data section, not of the file. With the data
    // at 4096, a tensor at offset 64 lies 4160 bytes into the mapping.
    char* base = static_cast<char*>(storage.mapping) + data_start;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr) continue;
        const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
        // A name the file lacks is not an error yet. The tensor stays unallocated, and
        // check_copies_in_file then logs it and fails the load.
        if (id < 0) continue;
        const size_t size = ggml_nbytes(t);
        // Mapped bytes are used exactly as stored, so type, size and a contiguous layout must all
        // agree. Otherwise the tensor is left for the copy.
        if (gguf_get_tensor_type(gguf, id) != t->type || gguf_get_tensor_size(gguf, id) != size ||
            !ggml_is_contiguous(t)) {
            counts->converted++;
            continue;
        }
        const uint64_t offset = gguf_get_tensor_offset(gguf, id);
        // A tensor reaching past the end of the file is skipped here and refused later by
        // check_copies_in_file, because it is still unallocated.
        if (!fits(offset, size, space)) continue;
        candidates.push_back({t, base + offset});
        *largest = std::max(*largest, size);
    }
    return candidates;
}

// Tries to leave the weights in the mapping; every fallback to copying
// returns 0 with *reason set. Only a tensor the device rejects returns 8.
auralis_status map_weights(const ModelFile& file, gguf_context* gguf, ggml_context* weights,
                           const DeviceSelection& devices, const char* tag, WeightStorage* storage,
                           PlacementCounts* counts, const char** reason) {
    std::string why;
    if (!map_model_file(storage, file.path, &why)) {
        engine_log(kLogWarning, "%s: cannot memory-map %s (%s); copying weights instead", tag, file.path.c_str(),
                   why.c_str());
        *reason = "memory mapping failed";
        return AURALIS_STATUS_OK;
    }
    size_t largest = 0;
    const std::vector<MapCandidate> candidates = map_candidates(gguf, weights, *storage, counts, &largest);
    if (candidates.empty()) {
        *reason = "no tensor is stored as-is in the file";
        // The mapping is dropped before falling back, so that storage does not hold a mapped file
        // no tensor uses.
        unmap_model_file(storage);
        return AURALIS_STATUS_OK;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(devices.primary);
    // The whole mapping is wrapped, header included, so tensor addresses stay within the buffer.
    // The largest candidate size goes along as the maximum tensor size, which a backend needs when
    // it has to split the range into several views.
    ggml_backend_buffer_t buffer =
        ggml_backend_dev_buffer_from_host_ptr(device, storage->mapping, storage->mapping_size, largest);
    if (buffer == nullptr) {
        engine_log(kLogWarning, "%s: %s cannot wrap the memory-mapped file; copying weights instead", tag,
                   placement_device_name(device));
        *reason = "device could not wrap the mapping";
        unmap_model_file(storage);
        return AURALIS_STATUS_OK;
    }
    const size_t alignment = ggml_backend_buffer_get_alignment(buffer);
    for (const MapCandidate& candidate : candidates) {
        ggml_tensor* tensor = candidate.tensor;
        const size_t size = ggml_nbytes(tensor);
        // The address must be a multiple of the buffer's alignment. With an alignment of 32,
        // address 4160 passes (130 times 32) and 4176 does not, so that tensor is copied.
        if (alignment > 1 && reinterpret_cast<uintptr_t>(candidate.address) % alignment != 0) {
            counts->misaligned++;
        } else if (ggml_backend_buffer_get_alloc_size(buffer, tensor) != size) {
            counts->converted++;
        } else if (ggml_backend_tensor_alloc(buffer, tensor, candidate.address) != GGML_STATUS_SUCCESS) {
            engine_log(kLogError, "%s: %s rejected memory-mapped tensor \"%s\"", tag, placement_device_name(device),
                       ggml_get_name(tensor));
            // The buffer is recorded even on failure, because tensors accepted earlier in the loop
            // already point into it. It is then freed with the rest of the storage by
            // release_mapped_weights.
            storage->mapped_buffer = buffer;
            return AURALIS_STATUS_BACKEND_ERROR;
        } else {
            counts->mapped++;
            counts->mapped_bytes += size;
        }
    }
    if (counts->mapped == 0) {
        // No tensor took an address, so nothing refers to the buffer. It goes before the mapping
        // it wraps.
        guarded_buffer_free(buffer);
        unmap_model_file(storage);
        *reason = counts->misaligned > 0 ? "tensors misaligned in the file" : "no tensor is stored as-is in the file";
        return AURALIS_STATUS_OK;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    storage->mapped_buffer = buffer;
    return AURALIS_STATUS_OK;
}

// Allocates every unallocated tensor of the context in one buffer of the
// primary backend.
auralis_status allocate_copy(ggml_context* weights, const DeviceSelection& devices, const char* tag,
                             WeightStorage* storage) {
    // ggml_backend_alloc_ctx_tensors can return null when there is nothing left to allocate, which
    // would look like a failure below. A fully mapped model therefore returns here.
    if (!has_unallocated_tensor(weights)) return AURALIS_STATUS_OK;
    // A storage holds one copy buffer; a second allocation would overwrite the pointer to the
    // first.
    if (storage->copy_buffer != nullptr || devices.primary == nullptr) {
        engine_log(kLogError, "%s: weight storage already allocated or no primary backend", tag);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // ggml passes over tensors that already have data, so the mapped ones keep their addresses and
    // only the remainder takes up space in this buffer.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, devices.primary);
    if (buffer == nullptr) {
        engine_log(kLogError, "%s: ggml_backend_alloc_ctx_tensors failed", tag);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    storage->copy_buffer = buffer;
    return AURALIS_STATUS_OK;
}

// Every tensor the copy is about to hold is in the file, with all the bytes
// the file gives it, so that no buffer is sized from a tensor description
// the file cannot fill. (Whether the file stores it as declared is checked
// where it is read: a loader may widen a tensor as it reads it.)
auralis_status check_copies_in_file(const ModelFile& file, gguf_context* gguf, ggml_context* weights, const char* tag) {
    std::error_code error;
    const uintmax_t file_size = std::filesystem::file_size(file.path, error);
    // When the file size cannot be read the space is 0, so any tensor with stored bytes fails the
    // check instead of being allocated.
    const uint64_t space = error ? 0 : data_section_size(file_size, gguf);
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (!unallocated(t)) continue;
        const int64_t id = stored_tensor_id(gguf, ggml_get_name(t), tag);
        if (id < 0 || !stored_bytes_in_file(gguf, id, space, tag)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

// The tensors still without storage after mapping: what the copy holds.
void count_copies(ggml_context* weights, PlacementCounts* counts) {
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (!unallocated(t)) continue;
        counts->copied++;
        counts->copied_bytes += ggml_nbytes(t);
    }
}

// Writes one line in one of three forms: everything copied, with the reason mapping was not used;
// everything mapped; or a mixture, with the cause of the copies.
void log_placement(const WeightStorage& storage, const PlacementCounts& counts, const char* reason, const char* tag) {
    const double copied_mib = static_cast<double>(counts.copied_bytes) / kMiB;
    if (counts.mapped == 0) {
        engine_log(kLogInfo, "%s: weights copied: %.1f MiB in %s (%s)", tag, copied_mib,
                   buffer_type_name(storage.copy_buffer), reason != nullptr ? reason : "-");
        return;
    }
    const double mapped_mib = static_cast<double>(counts.mapped_bytes) / kMiB;
    if (counts.copied == 0) {
        engine_log(kLogInfo, "%s: weights memory-mapped: %.1f MiB in %s", tag, mapped_mib,
                   buffer_type_name(storage.mapped_buffer));
        return;
    }
    char detail[96];
    // Separate numbers are given only when both causes occur. For example, 3 converted and 2
    // misaligned tensors are listed as such after the total copied.
    if (counts.converted > 0 && counts.misaligned > 0) {
        std::snprintf(detail, sizeof detail, "%zu converted at load, %zu misaligned in the file", counts.converted,
                      counts.misaligned);
    } else if (counts.misaligned > 0) {
        std::snprintf(detail, sizeof detail, "misaligned in the file");
    } else {
        std::snprintf(detail, sizeof detail, "converted at load");
    }
    engine_log(kLogInfo, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)", tag,
               mapped_mib, buffer_type_name(storage.mapped_buffer), counts.copied, copied_mib, detail);
}

}  // namespace

// Maps what can be mapped, then gives everything else room in the copy buffer. No copied tensor
// has its values when this returns; read_tensor_data fills them in. On failure, whatever was
// already placed stays in storage for the caller to release.
auralis_status place_weights(const ModelFile& file, gguf_context* gguf, ggml_context* weights,
                             const DeviceSelection& devices, const auralis_model_params& params, const char* tag,
                             WeightStorage* storage) {
    // The context must be no_alloc: its tensors are descriptions without data, and their storage
    // is decided here.
    if (devices.primary == nullptr || gguf == nullptr || weights == nullptr || storage == nullptr ||
        !ggml_get_no_alloc(weights)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    PlacementCounts counts;
    const char* reason = mapping_refusal(devices, params);
    // A null reason means mapping may be tried. map_weights sets the reason when it falls back,
    // and that still counts as success, so the copy below takes over.
    if (reason == nullptr) {
        const auralis_status status = map_weights(file, gguf, weights, devices, tag, storage, &counts, &reason);
        if (status != AURALIS_STATUS_OK) return status;
    }
    // This runs after mapping and before allocation, so it looks at just the tensors the copy
    // buffer would have to hold.
    if (auto s = check_copies_in_file(file, gguf, weights, tag); s) return s;
    // The count has to precede allocate_copy: once the tensors have storage they are no longer
    // unallocated, and the copied totals would be 0.
    count_copies(weights, &counts);
    const auralis_status status = allocate_copy(weights, devices, tag, storage);
    if (status != AURALIS_STATUS_OK) return status;
    log_placement(*storage, counts, reason, tag);
    return AURALIS_STATUS_OK;
}

auralis_status load_weights(const ModelFile& file, gguf_context* gguf, ggml_context* weights,
                            const DeviceSelection& devices, const auralis_model_params& params, const char* tag,
                            WeightStorage* storage) {
    // Placement comes first because the read writes into the storage it assigns. Mapped tensors
    // are skipped by the read, their bytes being in place already.
    const auralis_status status = place_weights(file, gguf, weights, devices, params, tag, storage);
    if (status != AURALIS_STATUS_OK) return status;
    return read_tensor_data(file, gguf, weights, tag, storage);
}

bool map_model_file(WeightStorage* storage, const std::string& path, std::string* reason) {
    // An earlier mapping is dropped first, or its address would be overwritten and never unmapped.
    // If the new mapping fails, storage is left with none.
    unmap_model_file(storage);
    FileView view;
    if (!map_file_readonly(path, &view, reason)) return false;
    storage->mapping = view.data;
    storage->mapping_size = view.size;
    return true;
}

// A buffer wrapping the mapping has to be freed before this call, since its tensors point at these
// addresses.
void unmap_model_file(WeightStorage* storage) {
    FileView view{storage->mapping, storage->mapping_size};
    unmap_file(&view);
    storage->mapping = nullptr;
    storage->mapping_size = 0;
}

// The mapped buffer goes before the mapping underneath it. Tensors placed in either buffer keep
// stale data pointers afterwards and must not be used again.
void release_mapped_weights(WeightStorage* storage) {
    guarded_buffer_free(storage->mapped_buffer);
    storage->mapped_buffer = nullptr;
    guarded_buffer_free(storage->copy_buffer);
    storage->copy_buffer = nullptr;
    unmap_model_file(storage);
}

// Tells whether a tensor's bytes are the mapping itself. The test for a null mapped_buffer
// matters: without it, an unallocated tensor's null buffer would compare equal when nothing is
// mapped.
bool backend_owns_tensor(const WeightStorage& storage, const ggml_tensor* tensor) {
    return tensor != nullptr && storage.mapped_buffer != nullptr && tensor->buffer == storage.mapped_buffer;
}

// Allocation alone, without a model file: nothing is mapped, checked against a file or read, so
// the tensors' contents are still to be set.
auralis_status alloc_weight_storage(ggml_context* weights, const DeviceSelection& devices, const char* tag,
                                    WeightStorage* storage) {
    if (weights == nullptr || storage == nullptr || !ggml_get_no_alloc(weights)) return AURALIS_STATUS_INVALID_ARGUMENT;
    return allocate_copy(weights, devices, tag, storage);
}

}  // namespace auralis
