/*
 * Builds the encoder as a ggml graph without computing it: inputs are created first, then
 * subsampling, blocks and head are chained onto them, and the graph is expanded from the logits.
 * The returned record hands the caller the input tensors to fill before the run and the output
 * tensors to read after it. Stages are named and marked while building so that the dump function
 * can read them from the same record once the graph has been computed.
 */
#include "arch/medasr/medasr_graph.h"

#include <cstdio>
#include <string>
#include <utility>

#include "arch/medasr/medasr_block.h"
#include "arch/medasr/medasr_subsampling.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "blocks/conformer/conv_switches.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis::medasr {

namespace {

// Node capacity of the graph. ggml fixes it when the graph is created and asserts when building
// goes past it, so added operations per block must still fit.
constexpr int32_t kGraphNodes = 8192;

ggml_tensor* named(ggml_tensor* t, const std::string& name) {
    name_tensor(t, name.c_str());
    // Marking belongs to the build, before buffers are assigned: ggml may reuse the memory of an
    // intermediate tensor that is not an output for later nodes.
    dump_mark_output(t);
    return t;
}

std::string block_name(int32_t block, const char* suffix) { return "enc.block." + std::to_string(block) + suffix; }

// The inputs and switches every block shares, and each block's own folded
// batch-norm inputs.
MedAsrBlockInputs shared_inputs(ggml_context* ctx, MedAsrEncoderGraph& g, const MedAsrHparams& hp, int64_t encoded,
                                const char* backend_name, int32_t batch, bool padded) {
    MedAsrBlockInputs in;
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, encoded);
    ggml_set_input(g.positions);
    in.positions = name_tensor(g.positions, "enc.positions");
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        // Pushed in block order, since run_blocks picks them by block index and the host vectors
        // are laid out in the same order.
        g.batch_norm_scale.push_back(named_input(ctx, block_name(i, ".conv_bn.scale").c_str(), hp.hidden, 1, 1, 1));
        g.batch_norm_shift.push_back(named_input(ctx, block_name(i, ".conv_bn.bias").c_str(), hp.hidden, 1, 1, 1));
    }
    // Both masks hold one value per encoder frame and clip, but the clip axis is the fourth for
    // attention and the third for the convolution, so the two are not interchangeable. Without
    // padding the record's mask members stay null, and whoever fills the inputs has to test them.
    if (padded && batch > 1) {
        g.attn_pad_mask = named_input(ctx, "enc.attn_pad_mask", encoded, 1, 1, batch);
        g.conv_pad_mask = named_input(ctx, "enc.conv_pad_mask", encoded, 1, batch, 1);
        in.attn_pad_mask = g.attn_pad_mask;
        in.conv_pad_mask = g.conv_pad_mask;
    }
    // Flash attention is on unless flash_attn_choice changes it through the pointer.
    bool flash = true;
    flash_attn_choice(&flash, nullptr);
    in.flash = flash;
    in.direct_pointwise = use_direct_pw_conv(backend_name);
    return in;
}

// `in` is taken by value because its batch-norm members are replaced for each block, while
// positions, masks and switches stay the same throughout.
ggml_tensor* run_blocks(ggml_context* ctx, ggml_tensor* x, MedAsrEncoderGraph& g, const MedAsrWeights& w,
                        const MedAsrHparams& hp, MedAsrBlockInputs in) {
    for (int32_t i = 0; i < hp.n_layers && x != nullptr; ++i) {
        in.batch_norm_scale = g.batch_norm_scale[size_t(i)];
        in.batch_norm_shift = g.batch_norm_shift[size_t(i)];
        MedAsrBlockStages stages;
        x = medasr_block(ctx, x, w.blocks[size_t(i)], hp, in, stages);
        if (x == nullptr) return nullptr;
        g.block_out.push_back(named(x, block_name(i, ".out")));
        // The inner stages are recorded for the first block alone; later blocks keep just their
        // output.
        if (i == 0) {
            g.post_ff1 = named(stages.post_ff1, "enc.block.0.post_ff1");
            g.post_attn = named(stages.post_attn, "enc.block.0.post_attn");
            g.post_conv = named(stages.post_conv, "enc.block.0.post_conv");
            g.post_ff2 = named(stages.post_ff2, "enc.block.0.post_ff2");
        }
    }
    return x;
}

// The final norm and the CTC projection of x [hidden, T', B].
bool add_head(ggml_context* ctx, ggml_tensor* x, MedAsrEncoderGraph& g, const MedAsrWeights& w,
              const MedAsrHparams& hp) {
    g.out_norm = layer_norm_affine(ctx, x, w.out_norm, nullptr, hp.layer_norm_eps);
    if (g.out_norm == nullptr) return false;
    named(g.out_norm, "enc.out_norm.out");
    // The reshape needs exactly hidden · vocab_size values and gives a plain matrix, so one
    // product maps every frame's hidden vector to vocab_size logits; the bias is then broadcast
    // over frames and clips.
    ggml_tensor* projection = ggml_reshape_2d(ctx, w.ctc_weight, hp.hidden, hp.vocab_size);
    g.logits_raw = named(ggml_add(ctx, mul_mat_f32(ctx, projection, g.out_norm), w.ctc_bias), "enc.ctc_logits.raw");
    // logits_raw feeds the transposed copy below; the output flag keeps its memory from being
    // reused once that copy is made.
    ggml_set_output(g.logits_raw);
    // The permute is only a view with swapped axes, [vocab_size, T', B] to [T', vocab_size, B];
    // ggml_cont writes the values out contiguously in the new order.
    g.logits = named(ggml_cont(ctx, ggml_permute(ctx, g.logits_raw, 1, 0, 2, 3)), "enc.ctc_logits");
    ggml_set_output(g.logits);
    return true;
}

}  // namespace

MedAsrEncoderGraph medasr_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHparams& hp,
                                        int32_t frames, const char* backend_name, int32_t batch, bool padded) {
    MedAsrEncoderGraph g;
    if (ctx == nullptr || frames <= 0) {
        engine_log(kLogError, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), frames);
        return g;
    }
    // The inputs are sized from this formula before the subsampling exists, so it has to agree
    // with what medasr_subsampling produces: with kernel 5 and stride 2, 100 mel frames give 48
    // and then 22.
    const int64_t encoded = medasr_encoder_frames(hp, frames);
    g.mel = named_input(ctx, "mel.in", hp.num_mels, frames, 1, batch);
    dump_mark_output(g.mel);
    const MedAsrBlockInputs in = shared_inputs(ctx, g, hp, encoded, backend_name, batch, padded);
    ggml_tensor* x = medasr_subsampling(ctx, g.mel, w, hp);
    // An empty record replaces the partly filled one, so no tensors of an unfinished graph reach
    // the caller.
    if (x == nullptr) return {};
    g.subsampling_out = named(x, "enc.subsampling.out");
    x = run_blocks(ctx, x, g, w, hp, in);
    if (x == nullptr || !add_head(ctx, x, g, w, hp)) return {};
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "medasr encoder: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.logits_raw);
    // Everything up to logits_raw is already in the graph, so this adds just the transposed copy.
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

void medasr_dump_stages(const MedAsrEncoderGraph& g) {
    if (!dump_enabled()) return;
    dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
    const std::pair<const char*, const ggml_tensor*> first_block[] = {{"enc.block.0.post_ff1", g.post_ff1},
                                                                      {"enc.block.0.post_attn", g.post_attn},
                                                                      {"enc.block.0.post_conv", g.post_conv},
                                                                      {"enc.block.0.post_ff2", g.post_ff2}};
    for (const auto& [name, tensor] : first_block) dump_tensor(name, tensor, "encoder.block.0");
    for (size_t i = 0; i < g.block_out.size(); ++i) {
        dump_tensor(block_name(int32_t(i), ".out").c_str(), g.block_out[i], "encoder.block");
    }
    dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
    // Of the two logit layouts, the transposed one is written.
    dump_tensor("enc.ctc_logits", g.logits, "encoder.ctc_logits");
}

}  // namespace auralis::medasr
