/*
 * Connects a model's tensor slots to the tensors of its GGUF file and moves tensor values between
 * backend memory and plain floats. Binder looks tensors up by name and checks type and extents;
 * GgufTensorFile reopens the file for its tensor descriptions and refuses damaged ones.
 * tensor_to_f32 reads a loaded tensor back as floats, while TensorUpload goes the other way,
 * collecting float arrays with add and creating them on a backend in one build. Failures come back
 * as false, and the caller keeps whatever contexts were handed out before them.
 */
#include "runtime/tensor_binding.h"

#include <cstdio>

#include "base/gguf_layout.h"
#include "base/log.h"
#include "runtime/weights.h"

namespace auralis {

// The storage types accepted for each kind of weight: matrices may be quantized, kernels may be
// half precision at most, and vectors must be full floats.
const std::vector<ggml_type> kMatrixTypes{GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                          GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                          GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
const std::vector<ggml_type> kKernelTypes{GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kVectorTypes{GGML_TYPE_F32};

bool Binder::operator()(ggml_tensor*& slot, const char* name, const std::vector<ggml_type>& types,
                        const std::vector<int64_t>& extents) {
    // The slot is overwritten either way and is null after a failed lookup.
    slot = tensor_checked(ctx_, name, types, extents, tag_);
    return slot != nullptr;
}

bool Binder::formatted(ggml_tensor*& slot, const char* prefix, int number, const char* suffix,
                       const std::vector<ggml_type>& types, const std::vector<int64_t>& extents) {
    char name[128];
    // The dot after the number is added here, while the prefix brings its own: "blocks.", 3 and
    // "attn.weight" give "blocks.3.attn.weight". The whole name must fit in 127 characters.
    std::snprintf(name, sizeof(name), "%s%d.%s", prefix, number, suffix);
    return (*this)(slot, name, types, extents);
}

bool Binder::layers_present(const char* key, int32_t count, const char* prefix, const char* suffix,
                            const char* what) const {
    const int64_t present = count_numbered_tensors(ctx_, prefix, suffix);
    // Only a declared count above the stored one fails. A file with 24 layers and a count of 12
    // passes.
    if (count <= present) return true;
    engine_log(kLogError, "%s: %s (%d) exceeds the %lld %s layers in the file", tag_, key, count,
               static_cast<long long>(present), what);
    return false;
}

namespace {

// ggml gives a tensor stored without dimensions the extents of a
// one-element vector, so the count is read from the file itself: no
// architecture declares a tensor of none.
bool every_tensor_has_dimensions(const std::string& path, const char* tag) {
    GgufLayout layout;
    std::string why;
    if (!read_gguf_layout(path, &layout, &why)) {
        engine_log(kLogError, "%s: cannot read the tensor descriptions of \"%s\" (%s)", tag, path.c_str(), why.c_str());
        return false;
    }
    for (const GgufTensorEntry& tensor : layout.tensors) {
        // The first tensor without dimensions fails the whole file.
        if (tensor.n_dims > 0) continue;
        engine_log(kLogError, "%s: tensor \"%s\" is stored without dimensions (n_dims 0); the file is damaged", tag,
                   tensor.name.c_str());
        return false;
    }
    return true;
}

}  // namespace

GgufTensorFile::~GgufTensorFile() {
    // Frees the file's descriptions only; the tensor context given out by open is a separate
    // object that the caller must free.
    if (gguf_ != nullptr) gguf_free(gguf_);
}

bool GgufTensorFile::open(const std::string& path, ggml_context** tensors, const char* tag) {
    // Opening again replaces the earlier file. If the new one fails to open, gguf_ becomes null,
    // so nothing is freed twice.
    if (gguf_ != nullptr) gguf_free(gguf_);
    // The first field is no_alloc: ggml creates the tensor descriptions without reading their
    // data.
    gguf_init_params init{true, tensors};
    gguf_ = gguf_init_from_file(path.c_str(), init);
    if (gguf_ == nullptr) {
        engine_log(kLogError, "%s: cannot reopen \"%s\" for its tensors", tag, path.c_str());
        return false;
    }
    // When this check fails, the file stays held until the next open or the destructor, and
    // *tensors is already set.
    return every_tensor_has_dimensions(path, tag);
}

bool tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out, const char* tag) {
    if (tensor == nullptr) {
        engine_log(kLogError, "%s: tensor_to_f32: null tensor", tag);
        return false;
    }
    const size_t bytes = ggml_nbytes(tensor);
    const int64_t count = ggml_nelements(tensor);
    if (bytes == 0) {
        engine_log(kLogError, "%s: tensor \"%s\" has 0 bytes", tag, tensor->name);
        return false;
    }
    if (count <= 0) {
        engine_log(kLogError, "%s: tensor \"%s\" has nelem=%lld", tag, tensor->name, static_cast<long long>(count));
        return false;
    }
    // The read below goes through the tensor's backend buffer, so a tensor that is only described,
    // as after open, is refused.
    if (tensor->buffer == nullptr || tensor->data == nullptr) {
        engine_log(kLogError, "%s: tensor \"%s\" has no data to read back", tag, tensor->name);
        return false;
    }
    // Sized before the type checks, so out may have changed even when the result is false.
    out.resize(static_cast<size_t>(count));
    if (tensor->type == GGML_TYPE_F32) {
        // Holds for tightly packed floats: 100 elements must take 400 bytes. A view with gaps
        // between its rows spans more and is refused, because the copy would overrun out.
        if (bytes != static_cast<size_t>(count) * sizeof(float)) {
            engine_log(kLogError, "%s: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", tag, tensor->name,
                       bytes, static_cast<size_t>(count) * sizeof(float));
            return false;
        }
        ggml_backend_tensor_get(tensor, out.data(), 0, bytes);
        return true;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(tensor->type);
    // Some types, such as the integer ones, have no conversion to float.
    if (traits == nullptr || traits->to_float == nullptr) {
        engine_log(kLogError, "%s: tensor \"%s\" type %s has no to_float", tag, tensor->name,
                   ggml_type_name(tensor->type));
        return false;
    }
    // The values may lie in device memory, so the raw bytes are fetched to the host before they
    // are decoded.
    std::vector<uint8_t> raw(bytes);
    ggml_backend_tensor_get(tensor, raw.data(), 0, bytes);
    traits->to_float(raw.data(), out.data(), count);
    return true;
}

// Stores the two pointers, not the values: the slot and the vector must both stay alive and in
// place until build returns.
void TensorUpload::add(ggml_tensor** slot, std::vector<int64_t> extents, const std::vector<float>* values) {
    planned_.push_back({slot, std::move(extents), values});
}

bool TensorUpload::build(ggml_backend_t backend, ggml_context** ctx, ggml_backend_buffer_t* buffer) {
    // The context holds descriptions only (no_alloc is true), so its size is counted in tensor
    // overheads: three planned tensors get room for four.
    ggml_init_params params{(planned_.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    *ctx = ggml_init(params);
    if (*ctx == nullptr) return false;
    for (const Planned& entry : planned_) {
        *entry.slot =
            ggml_new_tensor(*ctx, GGML_TYPE_F32, static_cast<int>(entry.extents.size()), entry.extents.data());
        const size_t wanted = static_cast<size_t>(ggml_nelements(*entry.slot));
        // Sizes are compared before any backend memory is allocated; extents of 4 and 8 need
        // exactly 32 values. On a mismatch *ctx stays set, and the slots filled so far point into
        // it.
        if (entry.values == nullptr || entry.values->size() != wanted) {
            engine_log(kLogError, "%s: %zu values for a tensor of %zu elements", tag_,
                       entry.values != nullptr ? entry.values->size() : size_t{0}, wanted);
            return false;
        }
    }
    *buffer = ggml_backend_alloc_ctx_tensors(*ctx, backend);
    // On failure the slots still point to tensors without data.
    if (*buffer == nullptr) return false;
    for (const Planned& entry : planned_) {
        // Possible only now, since the tensors had no storage before the buffer was allocated. The
        // size check above ensures that each vector covers the bytes read from it.
        ggml_backend_tensor_set(*entry.slot, entry.values->data(), 0, ggml_nbytes(*entry.slot));
    }
    return true;
}

}  // namespace auralis
