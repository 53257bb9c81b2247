/*
 * Tests whether weights, masks and settings fit an input, logging the first misfit and returning
 * false. The checks are chained so that a later one may read what an earlier one has established,
 * such as a non-null input or a positive head count. The attention check covers its input,
 * settings, weights and masks together, while norms and feed-forward are checked separately
 * against a width from the caller.
 */
#include "blocks/sanm/sanm_checks.h"

#include <string>

#include "base/log.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// An absent optional vector passes both tests, because check_f32 accepts null too.
bool f32_vector_fits(const char* who, const char* field, const ggml_tensor* tensor, int64_t length, bool required) {
    const bool shape_ok =
        required ? check_required(who, field, tensor, {length}) : check_optional(who, field, tensor, {length});
    return shape_ok && check_f32(who, field, tensor);
}

bool settings_fit(const char* who, const SanmBlockContext& c) {
    // The head count is tested first so that the remainder never divides by zero. 512 with 8 heads
    // passes; 512 with 6 leaves 2 and fails.
    if (c.n_heads < 1 || c.d_model < 1 || c.d_model % c.n_heads != 0) {
        engine_log(kLogError,
                   "%s: d_model %d is not a positive multiple of n_heads %d; the model file does not fit "
                   "this encoder.",
                   who, c.d_model, c.n_heads);
        return false;
    }
    // Padding of (K - 1) / 2 on each side keeps the length only for odd K: 11 pads 5 and gives T
    // frames, while 10 would pad 4 and give T - 1, which no longer matches the values added
    // afterwards.
    if (c.kernel_size < 1 || c.kernel_size % 2 == 0) {
        engine_log(kLogError,
                   "%s: the memory kernel size %d is not a positive odd number; the model file does not "
                   "fit this encoder.",
                   who, c.kernel_size);
        return false;
    }
    return true;
}

bool masks_fit(const char* who, const SanmBlockContext& c, int64_t frames, int64_t batch) {
    // The extents of 1 are broadcast: attn_mask serves every head and query of a clip, and
    // fsmn_mask every channel of a frame.
    return check_optional(who, "attn_mask", c.attn_mask, {frames, 1, 1, batch}) &&
           check_f32(who, "attn_mask", c.attn_mask) &&
           check_optional(who, "fsmn_mask", c.fsmn_mask, {1, frames, batch}) &&
           check_f32(who, "fsmn_mask", c.fsmn_mask);
}

}  // namespace

bool sanm_input_fits(const char* who, const ggml_tensor* x, int64_t width) {
    if (x == nullptr) {
        engine_log(kLogError, "%s: the input tensor is missing.", who);
        return false;
    }
    if (x->ne[1] < 1) {
        engine_log(kLogError, "%s: the input holds no frames.", who);
        return false;
    }
    // Without a given width the first three extents are compared with themselves, so the shape
    // check then only demands a fourth extent of 1.
    const int64_t expected = width > 0 ? width : x->ne[0];
    return check_required(who, "input", x, {expected, x->ne[1], x->ne[2]}) && check_f32(who, "input", x);
}

bool sanm_norm_fits(const char* who, const char* prefix, const ggml_tensor* weight, const ggml_tensor* bias,
                    int64_t width) {
    // Named strings keep the text alive while the checks use its c_str pointers.
    const std::string weight_field = std::string(prefix) + ".weight", bias_field = std::string(prefix) + ".bias";
    return f32_vector_fits(who, weight_field.c_str(), weight, width, true) &&
           f32_vector_fits(who, bias_field.c_str(), bias, width, false);
}

bool sanm_attention_fits(const char* who, const ggml_tensor* x, const SanmBlockWeights& w, const SanmBlockContext& c) {
    // Both must pass before the lines below use the input's width and the settings as expected
    // extents.
    if (!sanm_input_fits(who, x, 0) || !settings_fit(who, c)) return false;
    const int64_t d_in = x->ne[0], d = c.d_model;
    return check_required(who, "attn.qkv.weight", w.qkv_weight, {d_in, 3 * d}) &&
           f32_vector_fits(who, "attn.qkv.bias", w.qkv_bias, 3 * d, true) &&
           check_required(who, "attn.out.weight", w.out_weight, {d, d}) &&
           f32_vector_fits(who, "attn.out.bias", w.out_bias, d, true) &&
           check_required(who, "attn.fsmn.weight", w.fsmn_weight, {c.kernel_size, 1, d}) &&
           check_float_kernel(who, "attn.fsmn.weight", w.fsmn_weight) && masks_fit(who, c, x->ne[1], x->ne[2]);
}

bool sanm_ffn_fits(const char* who, const SanmBlockWeights& w, int64_t width) {
    // The inner width is free, so the weight's own extent is passed back; the null guard is needed
    // because that argument is evaluated before the call.
    if (!check_required(who, "ffn.fc1.weight", w.fc1_weight, {width, w.fc1_weight ? w.fc1_weight->ne[1] : 0})) {
        return false;
    }
    // fc1_weight is known to be non-null here. Its inner width binds the other tensors, and fc2
    // must lead back to `width` for the sum in the block.
    const int64_t d_ff = w.fc1_weight->ne[1];
    return f32_vector_fits(who, "ffn.fc1.bias", w.fc1_bias, d_ff, true) &&
           check_required(who, "ffn.fc2.weight", w.fc2_weight, {d_ff, width}) &&
           f32_vector_fits(who, "ffn.fc2.bias", w.fc2_bias, width, true);
}

}  // namespace auralis
