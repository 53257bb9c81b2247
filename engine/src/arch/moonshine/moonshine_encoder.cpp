/*
 * Describes the encoder as a ggml graph without computing it: the caller allocates the graph,
 * fills the sample and position inputs and runs it. Samples pass through the stem, which switches
 * between the time-first layout of the convolutions and the channel-first layout of the norm and
 * the blocks, and the frames then go through the blocks in turn. The stages are named, marked for
 * dumps and collected in the returned record, so a run can read them after the compute.
 */
#include "arch/moonshine/moonshine_encoder.h"

#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"
#include "family/moonshine/moonshine_attention.h"

namespace auralis {

namespace {

// Node room is fixed when the graph is created and ggml asserts when a graph outgrows it, so nodes
// added to a block count once per layer against this number.
constexpr int kEncoderGraphNodes = 8192;

// [T, C] → [C, T], contiguous, named and kept for dumps.
ggml_tensor* channel_major(ggml_context* ctx, ggml_tensor* x, const char* name) {
    // The transpose only swaps strides; the copy makes the contiguous tensor that the reshape in
    // the stem needs.
    ggml_tensor* out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), name);
    dump_mark_output(out);
    return out;
}

// [C, T] → [T, C], contiguous: the layout the convolution takes.
ggml_tensor* time_major(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// conv(x) + bias per channel, then GELU (erf form).
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride) {
    ggml_tensor* y = conv1d_im2col(ctx, kernel, time_major(ctx, x), stride, 0, 1);
    if (y == nullptr) return nullptr;
    // The convolution result is [T, C], so a bias of shape [1, C] is broadcast over the frames of
    // each channel.
    if (bias != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ggml_gelu_erf(ctx, y);
}

// Starts from g.audio_in and leaves each stage in g. Null means that a convolution could not be
// built, and the caller then gives up the whole record.
ggml_tensor* stem(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp, MoonshineEncoderGraph& g) {
    ggml_tensor* x = ggml_reshape_2d(ctx, g.audio_in, g.audio_in->ne[0], 1);
    x = conv1d_im2col(ctx, w.conv0_w, x, hp.conv_strides[0], 0, 1);
    if (x == nullptr) return nullptr;
    g.conv1_out = x = channel_major(ctx, ggml_tanh(ctx, x), "enc.conv1.out");

    const int64_t d = w.conv_norm_w->ne[0], frames = x->ne[1];
    // ggml forms groups along the third dimension. With that dimension at 1 and a single group,
    // one mean and one variance cover all d * frames values; the load check admits no other group
    // count.
    x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, d, frames, 1, 1), hp.groupnorm_num_groups, hp.groupnorm_eps);
    // Scale and shift hold d values, one per channel, which broadcast over the frames once x is
    // two-dimensional again.
    x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, d, frames), w.conv_norm_w), w.conv_norm_b);
    g.groupnorm_out = x = name_tensor(x, "enc.groupnorm.out");
    dump_mark_output(x);

    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, hp.conv_strides[1]);
    if (x == nullptr) return nullptr;
    g.conv2_out = x = channel_major(ctx, x, "enc.conv2.out");
    x = conv_gelu(ctx, w.conv2_w, w.conv2_b, x, hp.conv_strides[2]);
    if (x == nullptr) return nullptr;
    g.conv3_out = x = channel_major(ctx, x, "enc.conv3.out");
    return x;
}

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const MoonshineEncoderBlock& b,
                           const MoonshineHeads& heads, ggml_tensor* positions, bool use_flash) {
    // The norms have a weight but no bias. Each sub-layer reads a normalised copy, while the sum
    // continues from the un-normalised x.
    ggml_tensor* h = layer_norm_affine(ctx, x, b.norm_attn_w, nullptr);
    x = ggml_add(ctx, x,
                 moonshine_encoder_attention(ctx, h, b.attn_q_w, b.attn_k_w, b.attn_v_w, b.attn_out_w, heads, positions,
                                             nullptr, use_flash));
    h = layer_norm_affine(ctx, x, b.norm_ffn_w, nullptr);
    ggml_tensor* f = ggml_gelu_erf(ctx, add_if_present(ctx, mul_mat_f32(ctx, b.ffn_fc1_w, h), b.ffn_fc1_b));
    return ggml_add(ctx, x, add_if_present(ctx, mul_mat_f32(ctx, b.ffn_fc2_w, f), b.ffn_fc2_b));
}

}  // namespace

MoonshineEncoderGraph moonshine_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                              int32_t n_samples, bool use_flash) {
    MoonshineEncoderGraph g;
    if (ctx == nullptr || n_samples <= 0) {
        engine_log(kLogError, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
                   n_samples);
        return g;
    }
    // Must agree with the frames that the stem's convolutions deliver, because the position input
    // is sized from it before the stem is built.
    const int32_t T_enc = moonshine_encoder_frames(hp, n_samples);
    if (T_enc <= 0) {
        engine_log(kLogError, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        return g;
    }
    ggml_tensor* audio = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
    ggml_set_input(audio);
    dump_mark_output(audio);
    ggml_tensor* positions = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc), "enc.pos_ids");
    ggml_set_input(positions);
    g.audio_in = audio;
    g.pos_ids = positions;
    g.T_enc = T_enc;

    ggml_tensor* x = stem(ctx, w, hp, g);
    // A fresh record drops the inputs already stored in g.
    if (x == nullptr) return {};
    // The head width is exact, since loading refuses a d_model that the head count does not
    // divide.
    const MoonshineHeads heads =
        moonshine_heads(hp.enc_n_heads, hp.enc_d_model / hp.enc_n_heads, hp.pad_head_dim_to_multiple_of,
                        hp.partial_rotary_factor, hp.rope_theta);
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = encoder_block(ctx, x, w.enc_blocks[i], heads, positions, use_flash);
        char name[64];
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
        name_tensor(x, name);
        dump_mark_output(x);
        g.block_outs.push_back(x);
    }
    ggml_tensor* final = name_tensor(layer_norm_affine(ctx, x, w.enc_final_norm_w, nullptr), "enc.final");
    dump_mark_output(final);
    // The output flag keeps the allocator from reusing this memory, as the frames are read after
    // the compute.
    ggml_set_output(final);
    g.output = final;

    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "moonshine encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, final);
    return g;
}

}  // namespace auralis
