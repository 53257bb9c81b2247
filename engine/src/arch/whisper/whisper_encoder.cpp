/*
 * Builds the encoder graph of one window without computing anything: the nodes are only laid out
 * in the caller's compute context. The frame count is checked first, then the mel input runs
 * through two convolutions, gains its positions and passes the blocks in order, each taking the
 * previous one's output. Every stage worth dumping is named on the way and its handle kept in the
 * returned record. The caller allocates the graph, fills the input and computes it, and the
 * handles are valid only as long as the context.
 */
#include "arch/whisper/whisper_encoder.h"

#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/audio_encoder/conv_gelu_stem.h"
#include "blocks/audio_encoder/pre_norm_encoder_block.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis::whisper {

namespace {

// Returns the tensor it was given, so a stage can be named in the middle of an expression. The
// name is set on the tensor itself, which is why model weights must not be passed directly.
ggml_tensor* staged(ggml_tensor* tensor, const char* name) {
    name_tensor(tensor, name);
    dump_mark_output(tensor);
    return tensor;
}

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const WhisperEncoderBlockWeights& b,
                           const WhisperHparams& hp, bool flash) {
    // Filled by position, so the order must follow the block's fields. The null stands where the
    // key projection's bias would be: Whisper has none there.
    const PreNormEncoderBlockWeights block{
        b.norm_attn_w,
        b.norm_attn_b,
        {b.attn_q_w, b.attn_q_b, b.attn_k_w, nullptr, b.attn_v_w, b.attn_v_b, b.attn_out_w, b.attn_out_b},
        b.norm_ffn_w,
        b.norm_ffn_b,
        b.ffn_fc1_w,
        b.ffn_fc1_b,
        b.ffn_fc2_w,
        b.ffn_fc2_b};
    return pre_norm_encoder_block(ctx, x, block, hp.enc_n_heads, hp.enc_d_model, flash, "whisper encoder");
}

// With a table of 1500 positions, 3000 frames pass (T_enc 1500), 2999 are refused as odd and 3002
// as too long (T_enc 1501). The limit keeps the position view inside its table.
bool frames_accepted(ggml_context* ctx, const WhisperHparams& hp, int32_t n_mel_frames) {
    if (ctx == nullptr || n_mel_frames <= 0) {
        engine_log(kLogError, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                   n_mel_frames);
        return false;
    }
    if (n_mel_frames % 2 != 0) {
        engine_log(kLogError,
                   "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                   n_mel_frames);
        return false;
    }
    if (n_mel_frames / 2 > hp.enc_max_source_positions) {
        engine_log(kLogError, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", n_mel_frames / 2,
                   hp.enc_max_source_positions);
        return false;
    }
    return true;
}

}  // namespace

ggml_tensor* whisper_encoder_attn(ggml_context* ctx, ggml_tensor* x, const AttentionProjections& p, int32_t n_heads,
                                  int32_t d_model, bool flash) {
    return projected_attention(ctx, x, x, nullptr, p, n_heads, d_model, flash, "whisper encoder");
}

WhisperEncoderGraph build_whisper_encoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                          int32_t n_mel_frames, bool flash) {
    WhisperEncoderGraph g;
    if (!frames_accepted(ctx, hp, n_mel_frames)) return g;
    ggml_tensor* input = named_input(ctx, "enc.mel.in", hp.enc_num_mel_bins, n_mel_frames, 1, 1);
    if (input == nullptr) return g;
    const int64_t D = hp.enc_d_model, T_enc = n_mel_frames / 2;
    // The first convolution has stride 1 and keeps the frame count, the second has stride 2 and
    // halves it: 3000 frames become 1500, matching the T_enc positions added below.
    ggml_tensor* conv1 = conv_gelu(ctx, input, w.enc_conv0_w, w.enc_conv0_b, 1);
    ggml_tensor* conv2 = conv1 != nullptr ? conv_gelu(ctx, conv1, w.enc_conv1_w, w.enc_conv1_b, 2) : nullptr;
    if (conv2 == nullptr) return g;
    // A view even of the whole table: the model's own tensor is never renamed.
    ggml_tensor* pos = ggml_view_2d(ctx, w.enc_pos_emb, D, T_enc, w.enc_pos_emb->nb[1], 0);
    g.mel_in = staged(input, "enc.mel.in");
    g.conv1 = staged(conv1, "enc.conv1.out");
    g.conv2 = staged(conv2, "enc.conv2.out");
    g.pos_emb = staged(pos, "enc.pos_emb");
    g.embed = staged(ggml_add(ctx, conv2, pos), "enc.embed.out");
    ggml_tensor* x = g.embed;
    char name[64];
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = encoder_block(ctx, x, w.enc_blocks[i], hp, flash);
        // A fresh record drops the stage handles gathered so far, so the caller sees a plain
        // refusal.
        if (x == nullptr) return WhisperEncoderGraph{};
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        g.block_outputs.push_back(staged(x, name));
    }
    g.final = staged(layer_norm_affine(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final");
    // Marked as an output so that the allocator does not reuse its memory for later nodes;
    // whisper_encode still appends a copy that reads it.
    ggml_set_output(g.final);
    g.input = input;
    g.output = g.final;
    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "whisper encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Expanding from the last tensor pulls in all it depends on, so the stages need no expansion
    // of their own.
    ggml_build_forward_expand(g.graph, g.final);
    return g;
}

}  // namespace auralis::whisper
