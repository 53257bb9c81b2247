// Reading tensor bytes from the model file: the data of every weight that is
// not memory-mapped, and small F32 tensors read straight into host vectors.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/log.h"
#include "runtime/weight_file_span.h"
#include "runtime/weights.h"

namespace auralis {
namespace {

constexpr size_t kStagingChunk = 16u * 1024u * 1024u;

// Lets the File pointer close the stream on every return path, early errors included.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A failure gives 0, which data_section_size turns into an empty section, so the bounds checks
// then refuse any tensor with bytes.
uint64_t file_size_of(FILE* file) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0 || info.st_size < 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

// Reads `size` bytes of the file into a tensor, straight into host memory or
// through the staging buffer in chunks of at most 16 MiB.
bool read_into_tensor(FILE* file, ggml_tensor* tensor, size_t size, std::vector<uint8_t>* staging) {
    // The file must already stand at the tensor's first byte. Host memory needs no staging, so the
    // whole tensor is read in one call.
    if (ggml_backend_buffer_is_host(tensor->buffer)) return std::fread(tensor->data, 1, size, file) == size;
    for (size_t done = 0; done < size;) {
        // A tensor of 40 MiB goes over in chunks of 16, 16 and 8 MiB, with done as the byte offset
        // inside the tensor.
        const size_t chunk = std::min(kStagingChunk, size - done);
        // The staging buffer only grows and is shared by all tensors of one load, so later tensors
        // seldom need a new allocation.
        if (staging->size() < chunk) staging->resize(chunk);
        if (std::fread(staging->data(), 1, chunk, file) != chunk) return false;
        ggml_backend_tensor_set(tensor, staging->data(), done, chunk);
        done += chunk;
    }
    return true;
}

}  // namespace

// A file that ends before its data start gives 0 instead of a wrapped difference. With the data at
// 4096, a file of 10000 bytes gives 5904 and one of 1000 bytes gives 0.
uint64_t data_section_size(uint64_t file_size, const gguf_context* gguf) {
    const uint64_t data_start = gguf_get_data_offset(gguf);
    return data_start <= file_size ? file_size - data_start : 0;
}

int64_t stored_tensor_id(const gguf_context* gguf, const char* name, const char* tag) {
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) engine_log(kLogError, "%s: tensor \"%s\" not in gguf data", tag, name);
    return id;
}

bool stored_bytes_in_file(const gguf_context* gguf, int64_t id, uint64_t space, const char* tag) {
    const size_t size = gguf_get_tensor_size(gguf, id);
    // Nothing has been read at this point: the shortage is worked out from the offset and size
    // alone, before any buffer is filled.
    if (fits(gguf_get_tensor_offset(gguf, id), size, space)) return true;
    engine_log(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", tag, gguf_get_tensor_name(gguf, id), size);
    return false;
}

// Fills the tensors in context order and stops at the first failure, when earlier tensors already
// hold their values and later ones do not. Each one needs storage beforehand, so placement or
// allocation must have run.
auralis_status read_tensor_data(const ModelFile& file, gguf_context* gguf, ggml_context* weights, const char* tag,
                                WeightStorage* storage) {
    File input(std::fopen(file.path.c_str(), "rb"));
    if (!input) {
        engine_log(kLogError, "%s: failed to reopen %s for tensor data", tag, file.path.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const uint64_t data_start = gguf_get_data_offset(gguf);
    const uint64_t space = data_section_size(file_size_of(input.get()), gguf);
    std::vector<uint8_t> staging;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        // A view shares the bytes of its source. A mapped tensor has its bytes already, and they
        // lie in a read-only mapping that must not be written.
        if (t->view_src != nullptr || backend_owns_tensor(*storage, t)) continue;
        const char* name = ggml_get_name(t);
        if (t->buffer == nullptr || t->data == nullptr) {
            engine_log(kLogError, "%s: tensor \"%s\" has no storage to read into", tag, name);
            return AURALIS_STATUS_BACKEND_ERROR;
        }
        const int64_t id = stored_tensor_id(gguf, name, tag);
        if (id < 0) return AURALIS_STATUS_GGUF_LOAD_ERROR;
        const size_t size = ggml_nbytes(t);
        const ggml_type stored = gguf_get_tensor_type(gguf, id);
        const size_t stored_size = gguf_get_tensor_size(gguf, id);
        // No conversion happens here, so both type and size have to agree. A tensor of 1000
        // elements stored as F16 has 2000 bytes; declared as F32 it would need 4000 and is
        // refused.
        if (stored != t->type || stored_size != size) {
            engine_log(kLogError,
                       "%s: tensor \"%s\" is stored as %s (%zu bytes) but declared as %s (%zu bytes); the file does "
                       "not match this model's layout",
                       tag, name, ggml_type_name(stored), stored_size, ggml_type_name(t->type), size);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        if (!stored_bytes_in_file(gguf, id, space, tag)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
        const uint64_t offset = gguf_get_tensor_offset(gguf, id);
        // The offset counts from the data section, hence the added data start. Seeking for each
        // tensor means the context's order need not follow the file's, and skipped tensors do no
        // harm.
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

// Reads one F32 tensor into a host vector without needing a ggml tensor or backend. A missing
// tensor is answered without a log line, leaving the caller to decide whether that matters; the
// other failures are logged. The vector is empty after any result but kOk.
F32TensorRead read_f32_tensor(gguf_context* gguf, const ModelFile& file, const char* name, size_t expected_count,
                              const char* tag, std::vector<float>* values) {
    values->clear();
    const int64_t id = gguf != nullptr && name != nullptr ? gguf_find_tensor(gguf, name) : -1;
    if (id < 0) return F32TensorRead::kMissing;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        engine_log(kLogError, "%s: tensor \"%s\" has type %d, expected F32 (%d)", tag, name, static_cast<int>(type),
                   static_cast<int>(GGML_TYPE_F32));
        return F32TensorRead::kWrongType;
    }
    const size_t bytes = gguf_get_tensor_size(gguf, id);
    if (bytes == 0 || bytes % sizeof(float) != 0) {
        engine_log(kLogError, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", tag, name, bytes,
                   sizeof(float));
        return F32TensorRead::kWrongSize;
    }
    const size_t count = bytes / sizeof(float);
    // An expected count of 0 accepts any length.
    if (expected_count != 0 && expected_count != count) {
        engine_log(kLogError, "%s: tensor \"%s\" has %zu elements, expected %zu", tag, name, count, expected_count);
        return F32TensorRead::kWrongSize;
    }
    File input(std::fopen(file.path.c_str(), "rb"));
    if (!input) {
        engine_log(kLogError, "%s: failed to open %s for tensor \"%s\"", tag, file.path.c_str(), name);
        return F32TensorRead::kReadError;
    }
    const uint64_t data_start = gguf_get_data_offset(gguf);
    const uint64_t offset = gguf_get_tensor_offset(gguf, id);
    const uint64_t space = data_section_size(file_size_of(input.get()), gguf);
    // With size 0, fits only asks that the offset lie inside the data section. That keeps the
    // subtraction below from wrapping; a tensor that starts inside but runs past the end is caught
    // by the read.
    if (!fits(offset, 0, space) || ::fseeko(input.get(), static_cast<off_t>(data_start + offset), SEEK_SET) != 0) {
        engine_log(kLogError, "%s: seek failed for tensor \"%s\"", tag, name);
        return F32TensorRead::kReadError;
    }
    // Never allocate more than the file can deliver.
    const size_t available = static_cast<size_t>(std::min<uint64_t>(space - offset, bytes));
    // If a tensor claims 4000 bytes and the file has 1000 left, the vector gets 250 floats, the
    // read returns 1000, and the comparison with the claimed size reports the short read.
    values->resize(available / sizeof(float));
    const size_t got = std::fread(values->data(), 1, values->size() * sizeof(float), input.get());
    if (got != bytes) {
        engine_log(kLogError, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", tag, name, got, bytes);
        values->clear();
        return F32TensorRead::kReadError;
    }
    return F32TensorRead::kOk;
}

}  // namespace auralis
