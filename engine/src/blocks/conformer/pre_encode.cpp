/*
 * Builds the graph that shortens mel frames through three stride-2 stages and projects them to the
 * model width. All weights are checked first; the tensor then runs as [frequency, time, channels,
 * batch] until it is flattened. Mask inputs are created along the way and handed back through the
 * caller's record, to be filled before the graph is computed. In the causal form the true extents
 * are tracked beside the tensor's own, because symmetric padding makes the tensor larger than they
 * are.
 */
#include "blocks/conformer/pre_encode.h"

#include <cstdio>

#include "base/log.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

constexpr const char* kPreEncodeLogPrefix = "conformer pre_encode";

// Names stage tensors "<prefix>.<stage>" when a prefix was given.
class StageNames {
public:
    explicit StageNames(const char* prefix) : prefix_(prefix) {}
    ggml_tensor* operator()(ggml_tensor* tensor, const char* stage) const {
        // A null tensor passes through unnamed, so a call can be wrapped without a check of its
        // own.
        if (prefix_ == nullptr || tensor == nullptr) return tensor;
        char name[64];
        // Names longer than 63 characters are cut to fit the buffer.
        std::snprintf(name, sizeof(name), "%s.%s", prefix_, stage);
        return name_tensor(tensor, name);
    }

private:
    // Borrowed, not copied: the prefix must outlive this object.
    const char* prefix_;
};

bool kernel_fits(const char* field, const ggml_tensor* kernel, std::initializer_list<int64_t> extents) {
    return check_required(kPreEncodeLogPrefix, field, kernel, extents) &&
           check_float_kernel(kPreEncodeLogPrefix, field, kernel);
}

bool bias_fits(const char* field, const ggml_tensor* bias, int64_t length) {
    return check_optional(kPreEncodeLogPrefix, field, bias, {length}) && check_f32(kPreEncodeLogPrefix, field, bias);
}

bool inputs_fit(const PreEncodeWeights& w, const ggml_tensor* mel) {
    // Three of the extents are compared with themselves, so only the third, which must be 1, is
    // really constrained.
    if (mel == nullptr || !check_required(kPreEncodeLogPrefix, "mel", mel, {mel->ne[0], mel->ne[1], 1, mel->ne[3]}) ||
        !check_f32(kPreEncodeLogPrefix, "mel", mel)) {
        return false;
    }
    if (!kernel_fits("pre_encode.conv.0.weight", w.conv0_weight,
                     {3, 3, 1, w.conv0_weight ? w.conv0_weight->ne[3] : 0})) {
        return false;
    }
    // The first kernel's output count sets the channel count that every later kernel and
    // convolution bias must match.
    const int64_t c = w.conv0_weight->ne[3];
    // Compared with its own extents, so this settles that it is a matrix but not its input width.
    // That depends on the subsampled frequency extent and is checked in pre_encode before the
    // projection.
    if (!check_required(kPreEncodeLogPrefix, "pre_encode.out.weight", w.out_weight,
                        {w.out_weight ? w.out_weight->ne[0] : 0, w.out_weight ? w.out_weight->ne[1] : 0})) {
        return false;
    }
    return bias_fits("pre_encode.conv.0.bias", w.conv0_bias, c) &&
           kernel_fits("pre_encode.conv.2.weight", w.conv2_weight, {3, 3, 1, c}) &&
           bias_fits("pre_encode.conv.2.bias", w.conv2_bias, c) &&
           kernel_fits("pre_encode.conv.3.weight", w.conv3_weight, {1, 1, c, c}) &&
           bias_fits("pre_encode.conv.3.bias", w.conv3_bias, c) &&
           kernel_fits("pre_encode.conv.5.weight", w.conv5_weight, {3, 3, 1, c}) &&
           bias_fits("pre_encode.conv.5.bias", w.conv5_bias, c) &&
           kernel_fits("pre_encode.conv.6.weight", w.conv6_weight, {1, 1, c, c}) &&
           bias_fits("pre_encode.conv.6.bias", w.conv6_bias, c) &&
           bias_fits("pre_encode.out.bias", w.out_bias, w.out_weight->ne[1]);
}

// The bias as one row of x's width per channel, [W, 1, C, 1]: the addition
// then runs over whole rows instead of one element at a time.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
    if (bias == nullptr) return x;
    ggml_tensor* per_channel = ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1);
    // Height and batch stay 1 in the repeated bias and are broadcast by the addition.
    return ggml_add(ctx, x, ggml_repeat_4d(ctx, per_channel, x->ne[0], 1, bias->ne[0], 1));
}

// A new mask input [1, frames, 1, B] multiplied into x; stored in `slot`.
ggml_tensor* apply_mask(ggml_context* ctx, ggml_tensor* x, const char* name, ggml_tensor** slot) {
    // The length is the tensor's current height, which in the causal form can include the extra
    // row. The filler should therefore take the frame count from the mask's ne[1], not from
    // separately halved lengths.
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
    ggml_set_input(mask);
    name_tensor(mask, name);
    *slot = mask;
    return ggml_mul(ctx, x, mask);
}

// Extents tracked in the causal form.
struct TrueExtent {
    int64_t width = 0;
    int64_t height = 0;
    // Must be called once per stride-2 stage, after its convolution, to stay in step with the
    // tensor: 80 becomes 41, then 21, then 11.
    void halve() {
        width = width / 2 + 1;
        height = height / 2 + 1;
    }
};

// Zeroes the extra column and row that symmetric padding adds past the true
// extent (causal form).
ggml_tensor* zero_past_extent(ggml_context* ctx, ggml_tensor* x, TrueExtent extent) {
    // With padding 2 a convolution turns n into (n + 1) / 2 + 1, which exceeds n / 2 + 1 only for
    // odd n: 80 gives 41 either way, but 41 gives 22 against a true 21.
    if (x->ne[0] == extent.width && x->ne[1] == extent.height) return x;
    ggml_tensor* ones =
        ggml_fill_inplace(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, extent.width, extent.height), 1.0f);
    // Zeros are appended at the right and bottom only, so the leading true extent keeps its ones.
    // The tensor must be at least as large as the extent.
    ggml_tensor* mask =
        ggml_pad_ext(ctx, ones, 0, int(x->ne[0] - extent.width), 0, int(x->ne[1] - extent.height), 0, 0, 0, 0);
    // Writes into x's own storage, so a stage tensor named just before this, such as the ReLU
    // output, shows the zeroed values after the compute. The two-dimensional mask broadcasts over
    // channels and batch.
    return ggml_mul_inplace(ctx, x, mask);
}

ggml_tensor* depthwise_stage(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, const ConformerConvFlags& flags,
                             int pad) {
    return flags.direct_depthwise_subsample ? depthwise_conv2d_direct(ctx, kernel, x, 2, 2, pad, pad, 1, 1)
                                            : conv2d_dw_im2col(ctx, kernel, x, 2, 2, pad, pad, 1, 1);
}

ggml_tensor* pointwise_stage(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, const ConformerConvFlags& flags) {
    return flags.f32_pointwise_subsample ? conv2d_im2col_f32(ctx, kernel, x, 1, 1, 0, 0, 1, 1)
                                         : ggml_conv_2d(ctx, kernel, x, 1, 1, 0, 0, 1, 1);
}

// One depthwise + pointwise stage pair (conv2/conv3 or conv5/conv6) with its
// masks; `index` is 2 or 3 (the stage number of the masks).
struct StagePair {
    ggml_tensor* depthwise_weight;
    ggml_tensor* depthwise_bias;
    ggml_tensor* pointwise_weight;
    ggml_tensor* pointwise_bias;
    const char* depthwise_name;
    const char* pointwise_name;
    const char* relu_name;
    const char* valid_mask_name;
    const char* extent_mask_name;
    ggml_tensor** valid_slot;
    ggml_tensor** extent_slot;
};

ggml_tensor* stage_pair(ggml_context* ctx, ggml_tensor* x, const StagePair& s, const ConformerConvFlags& flags, int pad,
                        bool with_masks, const StageNames& named) {
    x = depthwise_stage(ctx, s.depthwise_weight, x, flags, pad);
    if (x == nullptr) return nullptr;
    x = named(add_channel_bias(ctx, x, s.depthwise_bias), s.depthwise_name);
    // In this form a pair uses two masks: the valid mask here, before the pointwise kernel mixes
    // channels, and the extent mask after the ReLU. Otherwise the valid mask alone is applied
    // after the ReLU and the extent slot is left unset.
    if (with_masks && flags.masks_after_depthwise) x = apply_mask(ctx, x, s.valid_mask_name, s.valid_slot);
    x = pointwise_stage(ctx, s.pointwise_weight, x, flags);
    if (x == nullptr) return nullptr;
    x = named(add_channel_bias(ctx, x, s.pointwise_bias), s.pointwise_name);
    x = named(ggml_relu(ctx, x), s.relu_name);
    if (with_masks) {
        x = flags.masks_after_depthwise ? apply_mask(ctx, x, s.extent_mask_name, s.extent_slot)
                                        : apply_mask(ctx, x, s.valid_mask_name, s.valid_slot);
    }
    return x;
}

}  // namespace

ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel, const ConformerConvFlags& flags,
                        const char* name_prefix, const char* arch, PreEncodeMasks* masks) {
    if (!inputs_fit(w, mel)) return nullptr;
    const StageNames named(name_prefix);
    const bool causal = flags.causal_subsample != 0;
    const int pad = causal ? 2 : 1;
    // Gives the slot pointers below something to refer to when the caller wants no masks; nothing
    // is written to it then, since each apply_mask call depends on with_masks.
    PreEncodeMasks unused;
    PreEncodeMasks& slots = masks != nullptr ? *masks : unused;
    const bool with_masks = masks != nullptr;

    // The transpose only swaps strides; the copy stores the swapped layout densely. Width is
    // frequency and height is time from here on.
    ggml_tensor* x = named(ggml_cont(ctx, ggml_transpose(ctx, mel)), "mel_t");  // [F, T, 1, B]
    TrueExtent extent{x->ne[0], x->ne[1]};

    x = flags.direct_first_conv ? ggml_conv_2d_direct(ctx, w.conv0_weight, x, 2, 2, pad, pad, 1, 1)
                                : ggml_conv_2d(ctx, w.conv0_weight, x, 2, 2, pad, pad, 1, 1);
    x = named(add_channel_bias(ctx, x, w.conv0_bias), "conv0");
    x = named(ggml_relu(ctx, x), "relu0");
    if (with_masks) x = apply_mask(ctx, x, "pre_encode.valid_mask.s1", &slots.valid_s1);
    // The extra row and column are zeroed before the next stage, so that its kernel does not pick
    // up values from past the true extent.
    if (causal) {
        extent.halve();
        x = zero_past_extent(ctx, x, extent);
    }

    const StagePair second{w.conv2_weight,
                           w.conv2_bias,
                           w.conv3_weight,
                           w.conv3_bias,
                           "conv2",
                           "conv3",
                           "relu3",
                           "pre_encode.valid_mask.s2",
                           "pre_encode.extent_mask.s2",
                           &slots.valid_s2,
                           &slots.extent_s2};
    x = stage_pair(ctx, x, second, flags, pad, with_masks, named);
    if (x == nullptr) return nullptr;
    if (causal) {
        extent.halve();
        x = zero_past_extent(ctx, x, extent);
    }

    const StagePair third{w.conv5_weight,
                          w.conv5_bias,
                          w.conv6_weight,
                          w.conv6_bias,
                          "conv5",
                          "conv6",
                          "relu6",
                          "pre_encode.valid_mask.s3",
                          "pre_encode.extent_mask.s3",
                          &slots.valid_s3,
                          &slots.extent_s3};
    x = stage_pair(ctx, x, third, flags, pad, with_masks, named);
    if (x == nullptr) return nullptr;
    if (causal) {
        extent.halve();
        // After the last stage the excess is cut off instead of zeroed, since the flattened width
        // depends on it: 80 mel bins leave a width of 12 here, cut to 11. The view keeps the old
        // strides and so is not contiguous.
        if (x->ne[0] > extent.width || x->ne[1] > extent.height) {
            x = ggml_view_4d(ctx, x, extent.width, extent.height, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
        }
    }

    // Example: 80 mel bins and 256 channels give 10 * 256 = 2560, or 11 * 256 = 2816 in the causal
    // form. A weight made for the other form is refused here.
    const int64_t flat_width = x->ne[2] * x->ne[0];
    if (w.out_weight->ne[0] != flat_width) {
        engine_log(kLogError, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                   arch != nullptr ? arch : "conformer", (long long)flat_width, (long long)w.out_weight->ne[0]);
        return nullptr;
    }
    x = named(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F', C, T', B]
    // The reshape needs contiguous data, which neither the permuted tensor nor the causal view
    // provides.
    x = named(ggml_cont(ctx, x), "flat_pre");
    // Frequency runs fastest within a frame: with F' = 10, bin 4 of channel 3 lands at 34. The
    // projection's input columns must follow the same order.
    x = named(ggml_reshape_3d(ctx, x, flat_width, x->ne[2], x->ne[3]), "flat");
    x = named(mul_mat_f32(ctx, w.out_weight, x), "linear");
    return named(add_if_present(ctx, x, w.out_bias), "out");
}

}  // namespace auralis
