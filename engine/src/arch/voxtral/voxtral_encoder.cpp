/*
 * Builds the ggml graphs that turn padded mel windows into audio embeddings of the decoder's
 * width, one builder for a single window and one for a batch. Both check the frame count first,
 * then chain stem, blocks, final norm and projector, and return a record with a null graph as soon
 * as a step fails. Nothing is computed here: the graph only describes the work, and mel_in has to
 * be filled before it is run. The single-window graph also exposes the encoder output and each
 * block's output, while the batched one exposes the projector's result alone.
 */
#include "arch/voxtral/voxtral_encoder.h"

#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/audio_encoder/conv_gelu_stem.h"
#include "blocks/audio_encoder/pre_norm_encoder_block.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis::voxtral {

namespace {

constexpr const char* kWho = "voxtral encoder";

ggml_tensor* staged(ggml_tensor* tensor, const char* name) {
    name_tensor(tensor, name);
    dump_mark_output(tensor);
    return tensor;
}

// The stem's second convolution has stride 2 and the learned position table has a fixed length, so
// half the frame count must equal that length exactly. With 1500 positions only 3000 frames pass;
// 2998 would give 1499 and are refused.
bool frames_accepted(ggml_context* ctx, const Hparams& h, int32_t n_mel_frames) {
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        engine_log(kLogError, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return false;
    }
    if (n_mel_frames / 2 != h.enc_max_source_positions) {
        engine_log(kLogError, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                   n_mel_frames / 2, h.enc_max_source_positions, 2 * h.enc_max_source_positions);
        return false;
    }
    return true;
}

// [D, P, n] encoder frames → [H, A, n] audio embeddings.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* frames, const Weights& w, const Hparams& h) {
    const int64_t A = audio_tokens_per_window(h);
    // Lays neighbouring frames end to end without moving data, which works only while D * P equals
    // proj_input_dim * A; check_projector guarantees it. With D 1280, P 1500 and a factor of 4,
    // [1280, 1500] becomes [5120, 375].
    ggml_tensor* joined = ggml_reshape_3d(ctx, frames, h.proj_input_dim, A, frames->ne[2]);
    ggml_tensor* hidden = ggml_gelu_erf(ctx, mul_mat_f32(ctx, w.proj_linear_1, joined));
    return mul_mat_f32(ctx, w.proj_linear_2, hidden);
}

// The stem and the learned positions: [M, 2P, n] → [D, P, n].
ggml_tensor* stem(ggml_context* ctx, ggml_tensor* input, const Weights& w) {
    ggml_tensor* conv1 = conv_gelu(ctx, input, w.enc_conv0_w, w.enc_conv0_b, 1);
    ggml_tensor* x = conv1 != nullptr ? conv_gelu(ctx, conv1, w.enc_conv1_w, w.enc_conv1_b, 2) : nullptr;
    // ggml_add repeats the one position table over the window dimension, so the same weights serve
    // a single window and a batch.
    return x != nullptr ? ggml_add(ctx, x, w.enc_pos_emb) : nullptr;
}

// Flash off is refused here because encoder_graph_batched passes true to its blocks whatever the
// caller asked for.
bool batch_accepted(ggml_context* ctx, const Hparams& h, int32_t n_mel_frames, int32_t n_windows, bool flash) {
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_windows < 1 || !flash) {
        engine_log(kLogError, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                   n_mel_frames, n_windows, int(flash));
        return false;
    }
    if (n_mel_frames / 2 != h.enc_max_source_positions) {
        engine_log(kLogError, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", n_mel_frames / 2,
                   h.enc_max_source_positions);
        return false;
    }
    return true;
}

}  // namespace

EncoderGraph encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& h, int32_t n_mel_frames, bool flash) {
    EncoderGraph g;
    if (!frames_accepted(ctx, h, n_mel_frames)) return g;
    ggml_tensor* input = named_input(ctx, "enc.mel.in", h.enc_num_mel_bins, n_mel_frames, 1, 1);
    if (input == nullptr) return g;
    ggml_tensor* x = stem(ctx, input, w);
    if (x == nullptr) return g;
    std::vector<ggml_tensor*> blocks;
    char name[64];
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = pre_norm_encoder_block(ctx, x, w.enc_blocks[i], h.enc_n_heads, h.enc_d_model, flash, kWho);
        if (x == nullptr) return g;
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        blocks.push_back(staged(x, name));
    }
    ggml_tensor* enc_out = staged(layer_norm_affine(ctx, x, w.enc_ln_post_w, w.enc_ln_post_b), "enc.out");
    // ggml_reshape_3d in project asserts a contiguous input, and ggml_cont provides one whatever
    // layout the norm leaves.
    ggml_tensor* out = staged(project(ctx, ggml_cont(ctx, enc_out), w, h), "proj.out");
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "voxtral encoder: ggml_new_graph_custom failed");
        return g;
    }
    // ggml skips tensors it has already visited, so the blocks and the norm reached through out
    // are not added twice by the calls below.
    ggml_build_forward_expand(graph, out);
    ggml_build_forward_expand(graph, enc_out);
    for (ggml_tensor* b : blocks) ggml_build_forward_expand(graph, b);
    // The fields are filled only after the last step that can fail, so an early return leaves them
    // all null and testing graph is enough.
    g.mel_in = input;
    g.out = out;
    g.enc_out = enc_out;
    g.block_outs = std::move(blocks);
    g.graph = graph;
    return g;
}

EncoderBatchedGraph encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& h, int32_t n_mel_frames,
                                          int32_t n_windows, bool flash) {
    EncoderBatchedGraph g;
    if (!batch_accepted(ctx, h, n_mel_frames, n_windows, flash)) return g;
    ggml_tensor* input = named_input(ctx, "enc.mel.in.batched", h.enc_num_mel_bins, n_mel_frames, n_windows, 1);
    ggml_tensor* x = input != nullptr ? stem(ctx, input, w) : nullptr;
    if (x == nullptr) return g;
    for (const auto& block : w.enc_blocks) {
        x = pre_norm_encoder_block(ctx, x, block, h.enc_n_heads, h.enc_d_model, true, "voxtral encoder(batched)");
        if (x == nullptr) return g;
    }
    ggml_tensor* frames = layer_norm_affine(ctx, x, w.enc_ln_post_w, w.enc_ln_post_b);
    ggml_tensor* out = project(ctx, ggml_cont(ctx, frames), w, h);
    name_tensor(out, "proj.out.batched");
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    // No block outputs are collected on this path, so out is the only root.
    ggml_build_forward_expand(graph, out);
    g.mel_in = input;
    g.out = out;
    g.graph = graph;
    return g;
}

}  // namespace auralis::voxtral
