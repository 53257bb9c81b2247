/*
 * Checks tensors before they reach ggml and supplies small steps for building graphs. Shape checks
 * go through has_extents, and a mismatch becomes one log line in shape_matches. The type checks
 * let a null tensor pass, so a caller that needs the tensor establishes its presence with
 * check_required. The other helpers create inputs, name tensors or append nodes, and do no shape
 * checks of their own.
 */
#include "blocks/graph.h"

#include <cstdio>
#include <string>

#include "base/log.h"

namespace auralis {

namespace {

// A ggml name is an array inside the tensor, so an unnamed tensor shows as an empty string, not as
// a null pointer.
const char* label_of(const char* field, const ggml_tensor* tensor) {
    return (tensor != nullptr && tensor->name[0] != '\0') ? tensor->name : field;
}

std::string join_extents(const int64_t* extents, size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(extents[i]);
    }
    return text + "]";
}

// The message prints all four extents of the tensor but only the needed ones given, so [512, 4, 1,
// 1] may stand beside [512].
bool shape_matches(const char* who, const char* field, const ggml_tensor* tensor,
                   std::initializer_list<int64_t> extents) {
    if (has_extents(tensor, extents)) return true;
    engine_log(kLogError, "%s: tensor %s has extents %s but %s is needed; the model file does not fit this encoder.",
               who, label_of(field, tensor), extents_text(tensor).c_str(), extents_text(extents).c_str());
    return false;
}

}  // namespace

std::string extents_text(std::initializer_list<int64_t> extents) {
    return join_extents(extents.begin(), extents.size());
}

std::string extents_text(const ggml_tensor* tensor) { return join_extents(tensor->ne, GGML_MAX_DIMS); }

// Null passes through, so a builder's result can be wrapped without a test in between.
ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name) {
    if (tensor != nullptr && name != nullptr) ggml_set_name(tensor, name);
    return tensor;
}

ggml_tensor* named_input(ggml_context* ctx, const char* name, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    if (t == nullptr) return nullptr;
    // The input flag has the graph allocator reserve memory for the tensor ahead of the computed
    // nodes, so the caller can fill it after allocation.
    ggml_set_input(t);
    return name_tensor(t, name);
}

ggml_tensor* typed_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1, int64_t ne2,
                         int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    if (t == nullptr) return nullptr;
    ggml_set_input(t);
    return name_tensor(t, name);
}

ggml_tensor* mul_mat_f32(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
    ggml_tensor* product = ggml_mul_mat(ctx, weight, x);
    // Other weight types keep ggml's default precision for the product.
    if (weight->type == GGML_TYPE_F16) ggml_prec_set_acc(product, GGML_PREC_F32);
    return product;
}

ggml_tensor* add_if_present(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
    return bias != nullptr ? ggml_add(ctx, x, bias) : x;
}

bool has_extents(const ggml_tensor* tensor, std::initializer_list<int64_t> extents) {
    // The count test keeps the loop below from reading past the four extents of a tensor.
    if (tensor == nullptr || extents.size() > GGML_MAX_DIMS) return false;
    size_t dim = 0;
    for (int64_t extent : extents) {
        if (tensor->ne[dim++] != extent) return false;
    }
    // Unlisted dimensions must be 1: {8} accepts [8, 1, 1, 1] and rejects [8, 2, 1, 1].
    for (; dim < GGML_MAX_DIMS; ++dim) {
        if (tensor->ne[dim] != 1) return false;
    }
    return true;
}

bool check_required(const char* who, const char* field, const ggml_tensor* tensor,
                    std::initializer_list<int64_t> extents) {
    // Tested here because shape_matches prints the tensor's extents on a mismatch and so needs a
    // tensor.
    if (tensor == nullptr) {
        engine_log(kLogError, "%s: tensor %s is missing; the model file does not fit this encoder.", who, field);
        return false;
    }
    return shape_matches(who, field, tensor, extents);
}

bool check_optional(const char* who, const char* field, const ggml_tensor* tensor,
                    std::initializer_list<int64_t> extents) {
    // Absence is accepted without a log line; a tensor that is present must fit exactly.
    return tensor == nullptr || shape_matches(who, field, tensor, extents);
}

bool check_f32(const char* who, const char* field, const ggml_tensor* tensor) {
    if (tensor == nullptr || tensor->type == GGML_TYPE_F32) return true;
    engine_log(kLogError, "%s: tensor %s has type %s but F32 is needed; convert the model file again.", who,
               label_of(field, tensor), ggml_type_name(tensor->type));
    return false;
}

bool check_float_kernel(const char* who, const char* field, const ggml_tensor* tensor) {
    if (tensor == nullptr || tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16) return true;
    engine_log(kLogError, "%s: tensor %s has type %s but F32 or F16 is needed; convert the model file again.", who,
               label_of(field, tensor), ggml_type_name(tensor->type));
    return false;
}

bool check_broadcast(const char* who, const char* field, const ggml_tensor* small, const ggml_tensor* large) {
    // Each extent of `large` must be a multiple of the one in `small`: [512, 1, 1, 1] repeats to
    // [512, 100, 2, 1], while [512, 3, 1, 1] does not. `large` must not be null.
    if (small == nullptr || ggml_can_repeat(small, large)) return true;
    engine_log(kLogError, "%s: tensor %s has extents %s, which do not repeat to %s.", who, label_of(field, small),
               extents_text(small).c_str(), extents_text(large).c_str());
    return false;
}

}  // namespace auralis
