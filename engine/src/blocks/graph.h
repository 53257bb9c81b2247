// Helpers shared by the engine's graph builders: naming tensors for the debug
// dumps, matrix products at F32 precision, optional bias additions, and the
// shape checks every builder runs before it hands tensors to ggml (ggml ends
// the process on a shape mismatch, a bad model file must not).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace auralis {

// Names `tensor` when it exists and returns it unchanged. ggml keeps at most
// 63 characters of a name.
ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name);

// A new F32 graph input of the given extents, marked as input and named;
// null when the context is full.
ggml_tensor* named_input(ggml_context* ctx, const char* name, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// The same of any element type (ids, positions, cache rows, masks).
ggml_tensor* typed_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 1,
                         int64_t ne2 = 1, int64_t ne3 = 1);

// weight × x, requested at F32 precision when the weight is F16.
ggml_tensor* mul_mat_f32(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);

// x + bias when the bias exists, else x.
ggml_tensor* add_if_present(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);

// The extents of `tensor` equal `extents` (missing trailing extents count as 1).
bool has_extents(const ggml_tensor* tensor, std::initializer_list<int64_t> extents);

// "[a, b, c]": the extents given, or all four of a tensor's, for messages.
std::string extents_text(std::initializer_list<int64_t> extents);
std::string extents_text(const ggml_tensor* tensor);

// The checks below log one error line naming the tensor (its own name when it
// has one, else `field`) and the builder `who`, and return false on a mismatch.

// A required tensor exists and has the given extents.
bool check_required(const char* who, const char* field, const ggml_tensor* tensor,
                    std::initializer_list<int64_t> extents);

// An optional tensor is absent or has the given extents.
bool check_optional(const char* who, const char* field, const ggml_tensor* tensor,
                    std::initializer_list<int64_t> extents);

// The tensor, when present, has element type F32 (vectors that are added or
// multiplied element-wise).
bool check_f32(const char* who, const char* field, const ggml_tensor* tensor);

// The tensor, when present, is F32 or F16 (convolution kernels: their im2col
// buffers can only take these types).
bool check_float_kernel(const char* who, const char* field, const ggml_tensor* tensor);

// `small` repeats to fill `large` (what ggml's element-wise operations need).
bool check_broadcast(const char* who, const char* field, const ggml_tensor* small, const ggml_tensor* large);

}  // namespace auralis
