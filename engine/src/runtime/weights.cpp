/*
 * Gives the tensors of a model's ggml context their storage and fills them from the GGUF file.
 * Placement first tries to point tensors straight into a read-only mapping of the file; whatever
 * is left without storage goes into one buffer on the primary backend, and a second pass reads
 * those tensors from disk. WeightStorage carries the mapping and both buffers between the steps,
 * and its buffers must be freed before the file is unmapped. Further helpers read single F32
 * tensors, check names, types and shapes, and widen F16 weights to F32 on the CPU.
 */
#include "runtime/weights.h"

#include <ggml-alloc.h>

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/platform.h"
#include "base/switches.h"

namespace auralis {
namespace {

// Upper limit of one read when the tensor's memory is not host-accessible, so a huge tensor does
// not need a host copy of its full size.
constexpr size_t kStagingChunk = 16u * 1024u * 1024u;
constexpr double kMiB = 1048576.0;

// The converted and misaligned counters record why tensors could not stay mapped, while copied
// records how many ended up in the copy buffer. They need not add up: a tensor that is absent from
// the GGUF index or lies outside the file is counted as copied without a cause.
struct PlacementCounts {
    size_t mapped = 0;
    size_t mapped_bytes = 0;
    size_t converted = 0;
    size_t misaligned = 0;
    size_t copied = 0;
    size_t copied_bytes = 0;
};

// The address points into the mapping and is valid just as long as the mapping is. Candidates are
// collected before the device buffer exists, because creating that buffer needs the largest tensor
// size.
struct MapCandidate {
    ggml_tensor* tensor;
    char* address;
};

// unique_ptr skips its deleter for a null pointer, so a failed fopen does not lead to
// fclose(nullptr).
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Returns a printable string even for a null device, since the result goes straight into %s
// arguments.
const char* device_name(ggml_backend_dev_t device) {
    const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    return name != nullptr ? name : "?";
}

const char* buffer_type_name(ggml_backend_buffer_t buffer) {
    return buffer != nullptr ? ggml_backend_buft_name(ggml_backend_buffer_get_type(buffer)) : "-";
}

// A view has no storage of its own: it takes its memory from view_src, so it must not count as
// waiting for allocation.
bool unallocated(const ggml_tensor* tensor) { return tensor->data == nullptr && tensor->view_src == nullptr; }

bool has_unallocated_tensor(ggml_context* weights) {
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (unallocated(t)) return true;
    }
    return false;
}

// [offset, offset + size) lies within `space` bytes, without overflow.
bool fits(uint64_t offset, uint64_t size, uint64_t space) { return offset <= space && size <= space - offset; }

// A failed fstat gives 0. The callers then compute zero bytes of tensor space, so a non-empty
// tensor is rejected instead of being read with unknown bounds.
uint64_t file_size_of(FILE* file) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0 || info.st_size < 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

// Why the weights cannot stay mapped, or null when mapping may be tried.
const char* mapping_refusal(const DeviceSelection& devices, const auralis_model_params& params) {
    // The returned text ends up in the placement log as the reason for copying. The switches are
    // tested first, so a disabled mapping is reported as such whatever the device supports.
    if (params.no_mmap) return "memory mapping disabled";
    if (env_flag("AURALIS_NO_MMAP")) return "memory mapping disabled";
    ggml_backend_dev_t device = ggml_backend_get_device(devices.primary);
    if (device == nullptr) return "device keeps weights in its own memory";
    ggml_backend_dev_props props {};
    ggml_backend_dev_get_props(device, &props);
    // Both capabilities are needed: wrapping host memory alone does not say that the device works
    // well with file-backed pages.
    if (!props.caps.buffer_from_host_ptr || !props.caps.mmap_support) return "device keeps weights in its own memory";
    if (devices.primary_kind == backend_kind::metal) {
        // The variable holds either "*", which matches any Metal device, or a part of a device
        // name. A match forces the copying path.
        const char* marked = env_value("AURALIS_TEST_METAL_NO_SIMDGROUP_MM");
        if (marked != nullptr && (std::strcmp(marked, "*") == 0 || std::strstr(device_name(device), marked) != nullptr))
            return "device keeps weights in its own memory";
    }
    return nullptr;
}

// The tensors that can point straight into the mapping.
std::vector<MapCandidate> map_candidates(gguf_context* gguf, ggml_context* weights, const WeightStorage& storage,
                                         PlacementCounts* counts, size_t* largest) {
    std::vector<MapCandidate> candidates;
    const uint64_t data_start = gguf_get_data_offset(gguf);
    // GGUF tensor offsets count from the start of the data section, not of the file. This test
    // keeps the subtraction below from wrapping when the file ends before that section.
    if (data_start > storage.mapping_size) return candidates;
    const uint64_t space = storage.mapping_size - data_start;
    char* base = static_cast<char*>(storage.mapping) + data_start;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        // Tensors that already have storage keep it, and views follow their source.
        if (t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr) continue;
        const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
        if (id < 0) continue;
        const size_t size = ggml_nbytes(t);
        // The mapped bytes are used unchanged, so type, byte size and memory layout must all
        // match. A tensor declared F32 but stored as F16, for example, has to be copied.
        if (gguf_get_tensor_type(gguf, id) != t->type || gguf_get_tensor_size(gguf, id) != size ||
            !ggml_is_contiguous(t)) {
            counts->converted++;
            continue;
        }
        const uint64_t offset = gguf_get_tensor_offset(gguf, id);
        // An out-of-range tensor is skipped without an error here. It then gets copy storage, and
        // read_tensor_data reports the short read.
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
    // A failure here is not fatal: no tensor has been touched yet, so the caller can still
    // allocate a copy for all of them.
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
        unmap_model_file(storage);
        return AURALIS_STATUS_OK;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(devices.primary);
    // The buffer spans the whole mapping from byte 0, header included, while the candidate
    // addresses lie further in. The largest candidate size tells the device how big a single
    // tensor can be, which matters if it has to split the mapping into several views.
    ggml_backend_buffer_t buffer =
        ggml_backend_dev_buffer_from_host_ptr(device, storage->mapping, storage->mapping_size, largest);
    if (buffer == nullptr) {
        engine_log(kLogWarning, "%s: %s cannot wrap the memory-mapped file; copying weights instead", tag,
                   device_name(device));
        *reason = "device could not wrap the mapping";
        unmap_model_file(storage);
        return AURALIS_STATUS_OK;
    }
    const size_t alignment = ggml_backend_buffer_get_alignment(buffer);
    // Each tensor is decided separately, so one file can be partly mapped and partly copied. A
    // tensor that fails the first two tests keeps a null data pointer, which is how count_copies
    // and allocate_copy find it later.
    for (const MapCandidate& candidate : candidates) {
        ggml_tensor* tensor = candidate.tensor;
        const size_t size = ggml_nbytes(tensor);
        // With an alignment of 32, an address 100 bytes past a 32-byte boundary leaves a remainder
        // of 4 and the tensor is copied; one 128 bytes past it leaves 0 and may be mapped.
        if (alignment > 1 && reinterpret_cast<uintptr_t>(candidate.address) % alignment != 0) {
            counts->misaligned++;
        } else if (ggml_backend_buffer_get_alloc_size(buffer, tensor) != size) {
            // A different allocation size means the device wants padding or another layout, which
            // the bytes in the file do not have.
            counts->converted++;
        } else if (ggml_backend_tensor_alloc(buffer, tensor, candidate.address) != GGML_STATUS_SUCCESS) {
            engine_log(kLogError, "%s: %s rejected memory-mapped tensor \"%s\"", tag, device_name(device),
                       ggml_get_name(tensor));
            // Earlier tensors may already point into this buffer, so it is stored rather than
            // freed here. release_mapped_weights then frees it before the mapping.
            storage->mapped_buffer = buffer;
            return AURALIS_STATUS_BACKEND_ERROR;
        } else {
            counts->mapped++;
            counts->mapped_bytes += size;
        }
    }
    if (counts->mapped == 0) {
        // No tensor refers to the buffer at this point, so both can go. The buffer wraps the
        // mapping's memory and therefore has to be freed first.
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
    // ggml returns a null buffer when there is nothing to allocate. Without this early return, a
    // fully mapped model would be reported as out of memory.
    if (!has_unallocated_tensor(weights)) return AURALIS_STATUS_OK;
    // A second copy buffer would overwrite the pointer to the first and leak it, so one storage
    // object takes one copy allocation.
    if (storage->copy_buffer != nullptr || devices.primary == nullptr) {
        engine_log(kLogError, "%s: weight storage already allocated or no primary backend", tag);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // ggml skips tensors that already have data, so the mapped ones keep their addresses and just
    // the remainder is allocated.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, devices.primary);
    if (buffer == nullptr) {
        engine_log(kLogError, "%s: ggml_backend_alloc_ctx_tensors failed", tag);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    storage->copy_buffer = buffer;
    return AURALIS_STATUS_OK;
}

// The tensors still without storage after mapping: what the copy holds.
void count_copies(ggml_context* weights, PlacementCounts* counts) {
    // Must run before allocate_copy, which sets the data pointers; afterwards this loop would find
    // nothing to count.
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (!unallocated(t)) continue;
        counts->copied++;
        counts->copied_bytes += ggml_nbytes(t);
    }
}

// Writes one line for one of three outcomes: all copied, all mapped, or mixed. The reason text is
// used just in the first case; a mixed result derives its explanation from the counters.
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

// Reads `size` bytes of the file into a tensor, straight into host memory or
// through the staging buffer in chunks of at most 16 MiB.
bool read_into_tensor(FILE* file, ggml_tensor* tensor, size_t size, std::vector<uint8_t>* staging) {
    // fread can write directly into host memory, which saves the staging copy. The file must
    // already be positioned at the tensor's first byte.
    if (ggml_backend_buffer_is_host(tensor->buffer)) return std::fread(tensor->data, 1, size, file) == size;
    // A 40 MiB tensor is read in chunks of 16, 16 and 8 MiB, written at offsets 0, 16 and 32 MiB.
    for (size_t done = 0; done < size;) {
        const size_t chunk = std::min(kStagingChunk, size - done);
        // The staging vector grows but does not shrink, and it is shared by all tensors of one
        // load, so later tensors usually need no new allocation.
        if (staging->size() < chunk) staging->resize(chunk);
        if (std::fread(staging->data(), 1, chunk, file) != chunk) return false;
        ggml_backend_tensor_set(tensor, staging->data(), done, chunk);
        done += chunk;
    }
    return true;
}

}  // namespace

// Assigns storage without reading copied tensors: after success, mapped tensors have their
// contents but copied ones are still unfilled until read_tensor_data runs. The context must have
// been created with no_alloc, since placement relies on null data pointers to tell which tensors
// still need memory.
auralis_status place_weights(const ModelFile& file, gguf_context* gguf, ggml_context* weights,
                             const DeviceSelection& devices, const auralis_model_params& params, const char* tag,
                             WeightStorage* storage) {
    if (devices.primary == nullptr || gguf == nullptr || weights == nullptr || storage == nullptr ||
        !ggml_get_no_alloc(weights)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    PlacementCounts counts;
    const char* reason = mapping_refusal(devices, params);
    if (reason == nullptr) {
        // An OK status does not mean that anything was mapped. In a fallback, reason is set, the
        // counters show no mapped tensors, and the copy below takes everything.
        const auralis_status status = map_weights(file, gguf, weights, devices, tag, storage, &counts, &reason);
        if (status != AURALIS_STATUS_OK) return status;
    }
    // Counting comes before allocation because a tensor counts as copied while its data pointer is
    // still null.
    count_copies(weights, &counts);
    const auralis_status status = allocate_copy(weights, devices, tag, storage);
    if (status != AURALIS_STATUS_OK) return status;
    log_placement(*storage, counts, reason, tag);
    return AURALIS_STATUS_OK;
}

// Fills each tensor that has its own storage outside the mapping, and stops at the first error.
// Tensors filled before the error keep their data, so a failed context is only partly loaded.
auralis_status read_tensor_data(const ModelFile& file, gguf_context* gguf, ggml_context* weights, const char* tag,
                                WeightStorage* storage) {
    File input(std::fopen(file.path.c_str(), "rb"));
    if (!input) {
        engine_log(kLogError, "%s: failed to reopen %s for tensor data", tag, file.path.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const uint64_t file_size = file_size_of(input.get());
    const uint64_t data_start = gguf_get_data_offset(gguf);
    // Bytes available after the start of the data section, or 0 if the file is too short to reach
    // it. The file is measured again here because it is reopened by path.
    const uint64_t space = data_start <= file_size ? file_size - data_start : 0;
    std::vector<uint8_t> staging;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        // Mapped tensors already show the file's bytes, and their pages are read-only, so reading
        // into them would be both redundant and invalid. Views are filled through their source.
        if (t->view_src != nullptr || backend_owns_tensor(*storage, t)) continue;
        const char* name = ggml_get_name(t);
        if (t->buffer == nullptr || t->data == nullptr) {
            engine_log(kLogError, "%s: tensor \"%s\" has no storage to read into", tag, name);
            return AURALIS_STATUS_BACKEND_ERROR;
        }
        const int64_t id = gguf_find_tensor(gguf, name);
        if (id < 0) {
            engine_log(kLogError, "%s: tensor \"%s\" not in gguf data", tag, name);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        const size_t size = ggml_nbytes(t);
        const ggml_type stored = gguf_get_tensor_type(gguf, id);
        const size_t stored_size = gguf_get_tensor_size(gguf, id);
        // No conversion happens in this function. Equal sizes are not enough, because two types
        // can occupy the same number of bytes and still mean different values.
        if (stored != t->type || stored_size != size) {
            engine_log(kLogError,
                       "%s: tensor \"%s\" is stored as %s (%zu bytes) but declared as %s (%zu bytes); the file does "
                       "not match this model's layout",
                       tag, name, ggml_type_name(stored), stored_size, ggml_type_name(t->type), size);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        const uint64_t offset = gguf_get_tensor_offset(gguf, id);
        // This check comes before the seek so that data_start + offset cannot overflow or pass the
        // end of the file.
        if (!fits(offset, size, space)) {
            engine_log(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", tag, name, size);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        if (::fseeko(input.get(), static_cast<off_t>(data_start + offset), SEEK_SET) != 0) {
            engine_log(kLogError, "%s: seek failed for tensor \"%s\"", tag, name);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        if (!read_into_tensor(input.get(), t, size, &staging)) {
            engine_log(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", tag, name, size);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return AURALIS_STATUS_OK;
}

// Placement has to come first, since reading needs each tensor's buffer. On failure the storage
// may hold a mapping or buffers already, which stay in the storage object for
// release_mapped_weights.
auralis_status load_weights(const ModelFile& file, gguf_context* gguf, ggml_context* weights,
                            const DeviceSelection& devices, const auralis_model_params& params, const char* tag,
                            WeightStorage* storage) {
    const auralis_status status = place_weights(file, gguf, weights, devices, params, tag, storage);
    if (status != AURALIS_STATUS_OK) return status;
    return read_tensor_data(file, gguf, weights, tag, storage);
}

bool map_model_file(WeightStorage* storage, const std::string& path, std::string* reason) {
    // Drops an earlier mapping first, so its address is not lost when the fields are overwritten.
    // After a failed call the storage therefore holds no mapping.
    unmap_model_file(storage);
    FileView view;
    if (!map_file_readonly(path, &view, reason)) return false;
    storage->mapping = view.data;
    storage->mapping_size = view.size;
    return true;
}

// Releases just the mapping. A device buffer that wraps it must be freed beforehand, as
// release_mapped_weights does.
void unmap_model_file(WeightStorage* storage) {
    FileView view{storage->mapping, storage->mapping_size};
    unmap_file(&view);
    storage->mapping = nullptr;
    storage->mapping_size = 0;
}

// The mapped buffer refers to the file's pages, so it is freed before they are unmapped. Clearing
// the pointers keeps a later call from freeing the same buffers again. Tensors that used this
// storage still hold their old addresses and must not be read afterwards.
void release_mapped_weights(WeightStorage* storage) {
    guarded_buffer_free(storage->mapped_buffer);
    storage->mapped_buffer = nullptr;
    guarded_buffer_free(storage->copy_buffer);
    storage->copy_buffer = nullptr;
    unmap_model_file(storage);
}

// The null test on mapped_buffer is needed: without it, a tensor with no buffer would compare
// equal to a storage with no mapping and be skipped by read_tensor_data.
bool backend_owns_tensor(const WeightStorage& storage, const ggml_tensor* tensor) {
    return tensor != nullptr && storage.mapped_buffer != nullptr && tensor->buffer == storage.mapped_buffer;
}

// Allocates without trying a mapping and reads nothing from a file, so the caller has to fill the
// tensors.
auralis_status alloc_weight_storage(ggml_context* weights, const DeviceSelection& devices, const char* tag,
                                    WeightStorage* storage) {
    if (weights == nullptr || storage == nullptr || !ggml_get_no_alloc(weights)) return AURALIS_STATUS_INVALID_ARGUMENT;
    return allocate_copy(weights, devices, tag, storage);
}

// Reads one tensor by name into host floats without needing a ggml context for it. The vector is
// emptied first and holds values only when the result is ok. An absent tensor is reported as
// missing without a log line, so callers can treat it as optional; the other failures are logged.
F32TensorRead read_f32_tensor(gguf_context* gguf, const ModelFile& file, const char* name, size_t expected_count,
                              const char* tag, std::vector<float>* values) {
    values->clear();
    const int64_t id = gguf != nullptr && name != nullptr ? gguf_find_tensor(gguf, name) : -1;
    if (id < 0) return F32TensorRead::missing;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        engine_log(kLogError, "%s: tensor \"%s\" has type %d, expected F32 (%d)", tag, name, static_cast<int>(type),
                   static_cast<int>(GGML_TYPE_F32));
        return F32TensorRead::wrong_type;
    }
    const size_t bytes = gguf_get_tensor_size(gguf, id);
    if (bytes == 0 || bytes % sizeof(float) != 0) {
        engine_log(kLogError, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", tag, name, bytes,
                   sizeof(float));
        return F32TensorRead::wrong_size;
    }
    const size_t count = bytes / sizeof(float);
    // An expected count of 0 accepts any length. Otherwise the count must match exactly: 4096
    // bytes are 1024 floats, so expecting 1000 gives wrong_size.
    if (expected_count != 0 && expected_count != count) {
        engine_log(kLogError, "%s: tensor \"%s\" has %zu elements, expected %zu", tag, name, count, expected_count);
        return F32TensorRead::wrong_size;
    }
    File input(std::fopen(file.path.c_str(), "rb"));
    if (!input) {
        engine_log(kLogError, "%s: failed to open %s for tensor \"%s\"", tag, file.path.c_str(), name);
        return F32TensorRead::read_error;
    }
    const uint64_t file_size = file_size_of(input.get());
    const uint64_t data_start = gguf_get_data_offset(gguf);
    const uint64_t offset = gguf_get_tensor_offset(gguf, id);
    const uint64_t space = data_start <= file_size ? file_size - data_start : 0;
    // A size of 0 checks just that the tensor starts inside the file. A tensor whose tail is cut
    // off passes here and is caught by the byte count after the read.
    if (!fits(offset, 0, space) || ::fseeko(input.get(), static_cast<off_t>(data_start + offset), SEEK_SET) != 0) {
        engine_log(kLogError, "%s: seek failed for tensor \"%s\"", tag, name);
        return F32TensorRead::read_error;
    }
    // Never allocate more than the file can deliver.
    const size_t available = static_cast<size_t>(std::min<uint64_t>(space - offset, bytes));
    // The division drops an incomplete last float. If 10 of 16 bytes are available, two floats are
    // read, got is 8 instead of 16, and the result is read_error.
    values->resize(available / sizeof(float));
    const size_t got = std::fread(values->data(), 1, values->size() * sizeof(float), input.get());
    if (got != bytes) {
        engine_log(kLogError, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", tag, name, got, bytes);
        values->clear();
        return F32TensorRead::read_error;
    }
    return F32TensorRead::ok;
}

// Counts names made of the prefix, at least one decimal digit and the suffix, with nothing else
// around them. With "blk." and ".weight", "blk.12.weight" counts, while "blk..weight" and
// "blk.1.a.weight" do not. The result is the number of matches, not the highest index, so gaps in
// the numbering are not noticed.
int64_t count_numbered_tensors(const ggml_context* context, const char* prefix, const char* suffix) {
    if (context == nullptr || prefix == nullptr || suffix == nullptr) return 0;
    const size_t prefix_length = std::strlen(prefix);
    int64_t count = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        const char* name = ggml_get_name(t);
        if (std::strncmp(name, prefix, prefix_length) != 0) continue;
        const char* digits = name + prefix_length;
        const char* end = digits;
        while (*end >= '0' && *end <= '9') ++end;
        if (end != digits && std::strcmp(end, suffix) == 0) ++count;
    }
    return count;
}

// Looks up a tensor and returns it only if its type is in the list and its shape fits; otherwise
// it logs the first mismatch and returns null. An empty type list accepts nothing.
ggml_tensor* tensor_checked(ggml_context* context, const char* name, const std::vector<ggml_type>& types,
                            const std::vector<int64_t>& expected_ne, const char* tag) {
    ggml_tensor* tensor = context != nullptr && name != nullptr ? ggml_get_tensor(context, name) : nullptr;
    if (tensor == nullptr) {
        engine_log(kLogError, "%s: missing tensor \"%s\"", tag, name != nullptr ? name : "(null)");
        return nullptr;
    }
    if (std::find(types.begin(), types.end(), tensor->type) == types.end()) {
        char accepted[192] = "";
        size_t used = 0;
        for (const ggml_type type : types) {
            const char* type_name = ggml_type_name(type);
            const size_t needed = std::strlen(type_name) + (used > 0 ? 1 : 0);
            // Stops before the list would overflow, keeping one byte for the terminating zero.
            // "f32" takes 3 bytes and ",f16" another 4, so used is 7 after two types. A long list
            // is cut at a whole name.
            if (used + needed >= sizeof accepted) break;
            std::snprintf(accepted + used, sizeof accepted - used, "%s%s", used > 0 ? "," : "", type_name);
            used += needed;
        }
        engine_log(kLogError, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", tag, name, accepted,
                   ggml_type_name(tensor->type));
        return nullptr;
    }
    if (expected_ne.empty() || expected_ne.size() > GGML_MAX_DIMS) {
        engine_log(kLogError, "%s: bad expected_ne size %zu for \"%s\"", tag, expected_ne.size(), name);
        return nullptr;
    }
    for (size_t i = 0; i < expected_ne.size(); ++i) {
        if (tensor->ne[i] != expected_ne[i]) {
            engine_log(kLogError, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", tag, name, i,
                       static_cast<long long>(expected_ne[i]), static_cast<long long>(tensor->ne[i]));
            return nullptr;
        }
    }
    // ggml sets unused dimensions to 1, so anything else past the listed ones means a higher rank.
    // An expected {512, 256} accepts 512 x 256 x 1 x 1 but not 512 x 256 x 3 x 1.
    for (size_t i = expected_ne.size(); i < GGML_MAX_DIMS; ++i) {
        if (tensor->ne[i] != 1) {
            engine_log(kLogError, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", tag, name, i,
                       static_cast<long long>(tensor->ne[i]));
            return nullptr;
        }
    }
    return tensor;
}

// On a CPU primary, makes F32 copies of the F16 weights in pairs and points each slot at its copy.
// The originals keep their storage. The new context and buffer pass to the caller and must outlive
// the use of the slots; both stay null when nothing was promoted or an error occurred.
auralis_status promote_conv_pw_f32(const DeviceSelection& devices, const std::vector<ConvPwPromotion>& pairs,
                                   const char* tag, ggml_context** new_context, ggml_backend_buffer_t* new_buffer) {
    *new_context = nullptr;
    *new_buffer = nullptr;
    std::vector<ConvPwPromotion> halves;
    for (const ConvPwPromotion& pair : pairs) {
        // Weights of other types, or without readable storage, are left out and their slots keep
        // their current pointers.
        if (pair.slot != nullptr && pair.f16 != nullptr && pair.f16->type == GGML_TYPE_F16 && pair.f16->data != nullptr &&
            pair.f16->buffer != nullptr)
            halves.push_back(pair);
    }
    if (devices.primary_kind != backend_kind::cpu || devices.primary == nullptr || halves.empty())
        return AURALIS_STATUS_OK;

    // The context holds tensor headers only; the float data goes into the backend buffer allocated
    // below.
    ggml_init_params init{halves.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context* context = ggml_init(init);
    if (context == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> promoted;
    for (const ConvPwPromotion& pair : halves) {
        // Passing all dimensions of the source keeps its exact shape, so graphs can use the copy
        // in its place.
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
    // Without a converter the promotion is given up but loading goes on: no slot has been changed
    // yet, so the F16 weights remain in use.
    if (traits == nullptr || traits->to_float == nullptr) {
        engine_log(kLogWarning, "%s: no f16 to_float trait \u2014 skipping conv pw promotion", tag);
        guarded_buffer_free(buffer);
        ggml_free(context);
        return AURALIS_STATUS_OK;
    }
    std::vector<ggml_fp16_t> halves_data;
    std::vector<float> floats;
    for (size_t i = 0; i < halves.size(); ++i) {
        const ggml_tensor* source = halves[i].f16;
        // Both vectors are sized in elements. 1000 elements take 2000 bytes as F16 and 4000 as
        // F32, which is why the read and the write each use the byte size of their own tensor.
        const int64_t count = ggml_nelements(source);
        halves_data.resize(static_cast<size_t>(count));
        floats.resize(static_cast<size_t>(count));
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
