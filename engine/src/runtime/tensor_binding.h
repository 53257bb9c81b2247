// Binding a model's tensors at load time and getting their values back on
// the host: the storage types each kind of weight may have, the Binder that
// finds and checks one tensor after another, the second opening of a model
// file for its tensor descriptions, the read-back of a tensor as floats, and
// the upload of host values into new F32 tensors.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace auralis {

// Matrices may be stored in any of these types.
extern const std::vector<ggml_type> kMatrixTypes;
// Convolution kernels: F32 or F16.
extern const std::vector<ggml_type> kKernelTypes;
// Norm weights, biases and every other vector: F32 only.
extern const std::vector<ggml_type> kVectorTypes;

// Binds tensors of a weight context one at a time through tensor_checked:
// each call finds the named tensor, checks its type and extents and stores
// it in the slot, or logs why not (led by the tag) and answers false. Calls
// chain with &&, so binding stops at the first refusal.
class Binder {
public:
    Binder(ggml_context* ctx, const char* tag) : ctx_(ctx), tag_(tag) {}

    bool operator()(ggml_tensor*& slot, const char* name, const std::vector<ggml_type>& types,
                    const std::vector<int64_t>& extents);

    // The same for the name "<prefix><number>.<suffix>".
    bool formatted(ggml_tensor*& slot, const char* prefix, int number, const char* suffix,
                   const std::vector<ggml_type>& types, const std::vector<int64_t>& extents);

    // A layer count about to size a list of records is at most the layers the
    // file holds, counted by one tensor every layer has
    // ("<prefix><i><suffix>"); otherwise false after "<tag>: <key> (<count>)
    // exceeds the <n> <what> layers in the file".
    bool layers_present(const char* key, int32_t count, const char* prefix, const char* suffix, const char* what) const;

    ggml_context* context() const { return ctx_; }
    const char* tag() const { return tag_; }

private:
    ggml_context* ctx_;
    const char* tag_;
};

// The model file opened a second time, for its tensors: the load context a
// load hook receives carries metadata only. The GGUF context lives as long as
// this object; the ggml context of tensor descriptions (no data) that open()
// makes belongs to the caller, who keeps it as the model's weight context.
class GgufTensorFile {
public:
    GgufTensorFile() = default;
    ~GgufTensorFile();
    GgufTensorFile(const GgufTensorFile&) = delete;
    GgufTensorFile& operator=(const GgufTensorFile&) = delete;

    // False after logging why, led by the tag: the file does not parse, or
    // one of its tensors is stored without dimensions.
    bool open(const std::string& path, ggml_context** tensors, const char* tag);
    gguf_context* gguf() const { return gguf_; }

private:
    gguf_context* gguf_ = nullptr;
};

// Copies a tensor's values to the host as floats, dequantising any type ggml
// can convert, from whichever backend holds it. False after logging why,
// led by the tag: a null or empty tensor, or a type without a conversion.
bool tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out, const char* tag);

// New F32 tensors filled from host values, in a context and one buffer of
// their own on a given backend: for weights an architecture converts at load
// (widened, transposed, folded) before it computes with them.
class TensorUpload {
public:
    TensorUpload(size_t count, const char* tag) : tag_(tag) { planned_.reserve(count); }

    // Plans a tensor of `extents` for `slot`, to be filled from `values`,
    // which must stay alive until build() returns.
    void add(ggml_tensor** slot, std::vector<int64_t> extents, const std::vector<float>* values);

    // Makes the context and the buffer, points every slot at its tensor and
    // uploads the values. False when the context or buffer cannot be made or
    // a value list does not fill its tensor (logged); whatever was made is
    // left in *ctx and *buffer for the caller to free.
    bool build(ggml_backend_t backend, ggml_context** ctx, ggml_backend_buffer_t* buffer);

private:
    struct Planned {
        ggml_tensor** slot;
        std::vector<int64_t> extents;
        const std::vector<float>* values;
    };
    std::vector<Planned> planned_;
    const char* tag_;
};

}  // namespace auralis
