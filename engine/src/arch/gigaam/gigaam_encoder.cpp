/*
 * Builds the ggml graph of the encoder and records its inputs, output and inspected stages in a
 * GigaamEncoderGraph. Nothing is computed here: the inputs are declared first, the pre-encoder and
 * the blocks are chained onto them, and the graph is expanded backwards from the last tensor. The
 * same record is passed through the helpers, which read the masks and positions from it and write
 * the stages into it. Helpers report failure as a null tensor, which the builder turns into an
 * empty record. After the computation the stages can be dumped from that record.
 */
#include "arch/gigaam/gigaam_encoder.h"

#include <cstdio>
#include <cstring>

#include "arch/gigaam/gigaam_attention.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/conv_module.h"
#include "blocks/conformer/conv_switches.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/feed_forward.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis::gigaam {

namespace {

// Upper limit on the nodes of one graph; ggml aborts when an expansion exceeds it, so extra
// operations per block count against it once for each block.
constexpr int32_t kGraphNodes = 8192;

ggml_tensor* named(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// Rounds up, as the padded stride-2 convolution does: 101 frames become 51, and a second call
// gives 26. The input masks get their lengths from this, so it must agree with the convolution's
// real output length.
int64_t halved(int64_t frames) { return (frames + 1) / 2; }

// One stride-2 stage of the pre-encoder: x [T, C_in, B] → [ceil(T / 2), d_model, B],
// ReLU of the convolution plus bias, times the stage's mask when given.
ggml_tensor* subsample_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, int padding,
                             ggml_tensor* mask) {
    ggml_tensor* y = conv1d_im2col(ctx, weight, x, 2, padding, 1);
    if (y == nullptr) return nullptr;
    // The bias is viewed as [1, d_model, 1] so that one value per channel is broadcast over time
    // and batch.
    y = ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1)));
    // Masking comes after the bias and the ReLU, so a mask value of 0 also cancels the bias in a
    // padded frame before the next convolution can mix it into its neighbours.
    return mask != nullptr ? ggml_mul(ctx, y, mask) : y;
}

// The settings every block of one graph shares.
struct BlockSettings {
    ConformerBlockContext conv;
    GigaamAttentionSettings attention;
    ggml_tensor* positions = nullptr;
};

// Call after make_inputs: the mask and position tensors are copied out of g as pointers, and the
// masks stay null for an unmasked graph.
BlockSettings block_settings(const GigaamHparams& hp, const GigaamEncoderGraph& g, const char* backend_name) {
    BlockSettings s;
    s.conv.d_model = hp.d_model;
    s.conv.n_heads = hp.n_heads;
    s.conv.conv_kernel = hp.conv_kernel;
    s.conv.flags.direct_pointwise = use_direct_pw_conv(backend_name) ? 1 : 0;
    s.conv.flags.direct_depthwise = 1;
    s.conv.conv_pad_mask = g.conv_pad_mask;
    s.conv.conv_norm = ConvNorm::kLayerNorm;
    s.attention.d_model = hp.d_model;
    s.attention.n_heads = hp.n_heads;
    s.attention.flash = gigaam_uses_flash(backend_name);
    s.attention.pad_mask = g.attn_pad_mask;
    s.positions = g.positions;
    return s;
}

// One macaron block: half feed-forward, rotary attention, conv module, half
// feed-forward, each with its residual, and the output layer norm. Block 0
// keeps its residuals after the attention and the conv module in g.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w, const BlockSettings& s,
                   GigaamEncoderGraph& g, bool first) {
    ggml_tensor* x1 = ff_half_step(ctx, x, w.norm_ff1_weight, w.norm_ff1_bias, w.ff1_linear1_weight, w.ff1_linear1_bias,
                                   w.ff1_linear2_weight, w.ff1_linear2_bias);
    if (x1 == nullptr) return nullptr;
    ggml_tensor* a = layer_norm_affine(ctx, x1, w.norm_attn_weight, w.norm_attn_bias);
    if (a == nullptr) return nullptr;
    // The residual adds x1, the value before the layer norm; the norm feeds only the attention
    // branch. The conv module below follows the same pattern with x2.
    ggml_tensor* x2 = ggml_add(ctx, x1, gigaam_rotary_mhsa(ctx, a, s.positions, w, s.attention));
    ggml_tensor* c = layer_norm_affine(ctx, x2, w.norm_conv_weight, w.norm_conv_bias);
    ggml_tensor* conv = c != nullptr ? conv_module(ctx, c, w, s.conv) : nullptr;
    if (conv == nullptr) return nullptr;
    ggml_tensor* x3 = ggml_add(ctx, x2, conv);
    if (first) {
        g.block0_after_attn = named(x2, "enc.block.0.after_attn");
        g.block0_after_conv = named(x3, "enc.block.0.after_conv");
    }
    ggml_tensor* x4 = ff_half_step(ctx, x3, w.norm_ff2_weight, w.norm_ff2_bias, w.ff2_linear1_weight,
                                   w.ff2_linear1_bias, w.ff2_linear2_weight, w.ff2_linear2_bias);
    return x4 != nullptr ? layer_norm_affine(ctx, x4, w.norm_out_weight, w.norm_out_bias) : nullptr;
}

// Block 0, the middle block and the last block get names.
void name_block(GigaamEncoderGraph& g, int32_t i, ggml_tensor* out) {
    // With 16 blocks, blocks 0, 7 and 15 are named. One block can fill several roles, hence the
    // separate tests below: with 2 blocks, block 0 is also the middle one.
    if (i != 0 && i != g.block_mid && i != g.block_last) return;
    char name[64];
    std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
    named(out, name);
    if (i == 0) g.block0_out = out;
    if (i == g.block_mid) g.block_mid_out = out;
    if (i == g.block_last) g.block_last_out = out;
}

void make_inputs(ggml_context* ctx, GigaamEncoderGraph& g, const GigaamHparams& hp, int64_t frames, int64_t batch,
                 bool masked) {
    const int64_t t1 = halved(frames), t2 = halved(t1);
    g.mel_in = named_input(ctx, "mel.in", frames, hp.num_mels, batch, 1);
    if (masked) {
        g.mask_s1 = named_input(ctx, "enc.pre_encode.mask_s1", t1, 1, batch, 1);
        g.mask_s2 = named_input(ctx, "enc.pre_encode.mask_s2", t2, 1, batch, 1);
    }
    // Without blocks nothing would consume the positions or the block masks. The null positions
    // tell gigaam_upload_inputs to skip them.
    if (hp.n_layers < 1) return;
    if (masked) {
        // The two masks hold the same axes in different places: attention has the batch in the
        // fourth dimension, the conv module in the third. The dimensions of size 1 are there to
        // broadcast.
        g.attn_pad_mask = named_input(ctx, "enc.attn_pad_mask", t2, 1, 1, batch);
        g.conv_pad_mask = named_input(ctx, "enc.conv_pad_mask", t2, 1, batch, 1);
    }
    // ggml's rotary embedding takes its positions as 32-bit integers, one per subsampled frame.
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t2);
    ggml_set_input(g.positions);
    name_tensor(g.positions, "enc.positions");
}

ggml_tensor* pre_encode(ggml_context* ctx, GigaamEncoderGraph& g, const GigaamWeights& w, const GigaamHparams& hp) {
    // Half the kernel on each side, which makes a stride-2 stage yield ceil(T / 2) frames for an
    // odd kernel. Kernel 5 gives padding 2, and 101 frames give (101 + 4 - 5) / 2 + 1 = 51.
    const int padding = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor* x = subsample_stage(ctx, g.mel_in, w.conv0_weight, w.conv0_bias, padding, g.mask_s1);
    if (x != nullptr) x = subsample_stage(ctx, x, w.conv2_weight, w.conv2_bias, padding, g.mask_s2);
    if (x == nullptr) return nullptr;
    // The convolutions work with time first, the blocks with d_model first. ggml_transpose only
    // makes a view, so ggml_cont writes it out contiguously.
    return named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.subsample.out");
}

ggml_tensor* run_blocks(ggml_context* ctx, GigaamEncoderGraph& g, const GigaamWeights& w, const BlockSettings& s) {
    ggml_tensor* x = g.subsample_out;
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        x = block(ctx, x, w.blocks[i], s, g, i == 0);
        if (x == nullptr) return nullptr;
        g.block_outs.push_back(x);
        name_block(g, int32_t(i), x);
    }
    return x;
}

// The output, "enc.out" while dumping, and the graph expanded from the last of them.
bool finish(ggml_context* ctx, GigaamEncoderGraph& g, ggml_tensor* x) {
    g.encoded = name_tensor(x, "rnnt.encoded");
    // Marked as an output so that the allocator does not reuse its memory before the states are
    // read back, even when "enc.out" is computed after it.
    ggml_set_output(g.encoded);
    g.root = g.encoded;
    if (dump_enabled()) {
        g.enc_out = named(ggml_cont(ctx, ggml_transpose(ctx, g.encoded)), "enc.out");
        // "enc.out" depends on the encoded tensor, so expanding from it still brings the whole
        // encoder into the graph.
        g.root = g.enc_out;
    }
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) return false;
    ggml_build_forward_expand(g.graph, g.root);
    return true;
}

}  // namespace

// A null name counts as no fused attention, and the match is case-sensitive.
bool gigaam_uses_flash(const char* backend_name) {
    return backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
}

GigaamEncoderGraph gigaam_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHparams& hp,
                                        int32_t frames, const char* backend_name, int32_t batch, bool unequal) {
    GigaamEncoderGraph g;
    if (ctx == nullptr || frames <= 0 || batch <= 0) {
        engine_log(kLogError, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), frames);
        return g;
    }
    // A single clip sets the graph's length itself and has no padding, so `unequal` is ignored for
    // a batch of 1.
    make_inputs(ctx, g, hp, frames, batch, unequal && batch > 1);
    if (g.mel_in == nullptr) {
        engine_log(kLogError, "gigaam encoder: failed to allocate mel_in tensor");
        return {};
    }
    dump_mark_output(g.mel_in);
    g.subsample_out = pre_encode(ctx, g, w, hp);
    if (g.subsample_out == nullptr) return {};
    // The record returned here has a graph but a null `encoded`, which gigaam_prepare_graph
    // reports as an error.
    if (w.blocks.empty()) {
        g.root = g.subsample_out;
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, g.root);
        return g;
    }
    // Both indices must be set before run_blocks, because name_block compares against them. For 16
    // blocks they are 15 and 7; for a single block the middle index is -1 and matches no block.
    g.block_last = int32_t(w.blocks.size()) - 1;
    g.block_mid = int32_t(w.blocks.size()) / 2 - 1;
    ggml_tensor* x = run_blocks(ctx, g, w, block_settings(hp, g, backend_name));
    if (x == nullptr || !finish(ctx, g, x)) return {};
    return g;
}

void gigaam_dump_stages(const GigaamEncoderGraph& g) {
    if (!dump_enabled()) return;
    // Stages that were not built are skipped, such as "enc.out" when the graph was made without
    // dumping.
    auto dump = [](const char* name, const ggml_tensor* t, const char* stage) {
        if (t != nullptr) dump_tensor(name, t, stage);
    };
    auto dump_block = [](int32_t index, const ggml_tensor* t, const char* stage) {
        if (t == nullptr) return;
        char name[64];
        std::snprintf(name, sizeof(name), "enc.block.%d.out", index);
        dump_tensor(name, t, stage);
    };
    dump("enc.subsample.out", g.subsample_out, "encoder.subsample");
    dump("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    dump("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    dump("enc.block.0.out", g.block0_out, "encoder.block.0");
    dump_block(g.block_mid, g.block_mid_out, "encoder.block.mid");
    dump_block(g.block_last, g.block_last_out, "encoder.block.last");
    dump("enc.out", g.enc_out, "encoder.out");
}

}  // namespace auralis::gigaam
