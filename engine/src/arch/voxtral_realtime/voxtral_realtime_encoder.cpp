/*
 * Builds the ggml graph that turns a clip's mel features into projected audio tokens, and fills
 * that graph's inputs. encoder_graph declares the inputs, then chains front, one encoder_layer per
 * weight record, the final norm and project, while the smaller functions each append a few nodes
 * to the same context. The tensors hold no data while the graph is built, so upload_encoder_inputs
 * has to run after the backend buffer is allocated and before the compute. Frame counts come from
 * encoder_frames, which must agree with the padding and strides in front.
 */
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/graph.h"

namespace auralis::voxtral_realtime {

namespace {

// Refuses clips too short for one audio token before any tensor is made. With a downsample factor
// of 4, 7 mel frames give 3 encoder frames and no token, while 8 give 4 frames and one token. A
// null context is reported through the same first message.
bool frames_fit(ggml_context* ctx, int32_t n_mel_frames, const Hparams& hp) {
    if (ctx == nullptr || n_mel_frames <= 4) {
        engine_log(kLogError, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
        return false;
    }
    const int32_t T_enc = encoder_frames(n_mel_frames);
    if (T_enc / hp.projector.downsample_factor < 1) {
        engine_log(kLogError, "voxtral_realtime encoder: T_enc=%d too small", T_enc);
        return false;
    }
    return true;
}

// The output comes first and pulls in everything it depends on; ggml skips nodes already in the
// graph, so a tap on that path adds no work.
void expand_taps(ggml_cgraph* graph, const EncoderGraph& g) {
    ggml_build_forward_expand(graph, g.out);
    for (ggml_tensor* tap : {g.embedder_out, g.encoder_out}) ggml_build_forward_expand(graph, tap);
    for (ggml_tensor* tap : g.layer_outputs) ggml_build_forward_expand(graph, tap);
}

}  // namespace

// The convolutions run over time as the first axis, hence the transposes; ggml_cont follows
// because a transpose is only a strided view. With kernels of width 3, the first convolution keeps
// N frames (left pad 2) and the second gives (N + 1 - 3) / 2 + 1 (left pad 1), the count
// encoder_frames returns. Change pads, strides and that formula together.
ggml_tensor* front(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [N, mels]
    ggml_tensor* h = conv_activation(ctx, causal_conv1d(ctx, w.conv0_w, x, 1, 2), w.conv0_b);
    h = conv_activation(ctx, causal_conv1d(ctx, w.conv1_w, h, 2, 1), w.conv1_b);
    return ggml_cont(ctx, ggml_transpose(ctx, h));  // [E, T_enc]
}

// Both residual sums add to the un-normed x, and the second norm reads x after the attention was
// added, so the two halves can't be swapped or run side by side.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayerWeights& w, const Hparams& hp,
                           ggml_tensor* positions, ggml_tensor* mask, const EncoderAttentionShape& shape) {
    const float eps = hp.encoder.rms_norm_eps;
    ggml_tensor* a = rms_normed(ctx, x, w.norm_attn_w, eps);
    x = ggml_add(ctx, x, encoder_attention_batched(ctx, a, w, positions, mask, shape));
    ggml_tensor* f = rms_normed(ctx, x, w.norm_ffn_w, eps);
    return ggml_add(ctx, x, encoder_ffn(ctx, f, w));
}

ggml_tensor* rms_normed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

// Splits the projected features into heads, so the weight's output width must be head_dim *
// n_heads. Time stays on the third axis because ggml_rope_ext matches its positions against that
// axis; by_head may therefore swap the axes only afterwards.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* a, ggml_tensor* weight, ggml_tensor* bias,
                   const EncoderAttentionShape& s, ggml_tensor* positions) {
    ggml_tensor* x = add_if_present(ctx, mul_mat_f32(ctx, weight, a), bias);
    x = ggml_reshape_4d(ctx, x, s.head_dim, s.n_heads, a->ne[1], a->ne[2]);
    if (positions == nullptr) return x;
    // Frequency scale 1 and extension factor 0 give the plain rotation; the context length and the
    // two trailing betas matter only to YaRN scaling.
    return ggml_rope_ext(ctx, x, positions, nullptr, s.head_dim, GGML_ROPE_TYPE_NEOX, s.rope_context, s.rope_theta,
                         1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor* by_head(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)); }

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                    bool flash) {
    // The fused operator already returns heads before time, the layout the plain path restores
    // with its last permute, so callers needn't know which path ran.
    if (flash) return ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    // Keys land on the first axis, the one the softmax normalises; the scale is applied to the
    // scores before the mask is added.
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, nh, B]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, hd, nh, B]
    ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                     // [hd, T_q, nh, B]
    return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
}

// Consecutive frames lie next to each other in memory, so a reshape alone stacks them. It needs
// input_dim to equal the encoder width times the factor, which the load checks ensure. With 10
// frames, a factor of 4 and n_audio 2, kept is 8 and the last two frames are dropped.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* enc_out, const Weights& w, const Hparams& hp, int32_t n_audio) {
    const int64_t ds = hp.projector.downsample_factor, kept = int64_t{n_audio} * ds;
    ggml_tensor* y = ggml_cont(ctx, enc_out);
    // With several sequences the shortened view has gaps between them, so it is copied to be
    // contiguous before the reshape.
    if (kept != y->ne[1]) y = ggml_cont(ctx, ggml_view_3d(ctx, y, y->ne[0], kept, y->ne[2], y->nb[1], y->nb[2], 0));
    y = ggml_reshape_3d(ctx, y, hp.projector.input_dim, n_audio, y->ne[2]);
    return mul_mat_f32(ctx, w.proj_linear_2_w, ggml_gelu_erf(ctx, mul_mat_f32(ctx, w.proj_linear_1_w, y)));
}

EncoderAttentionShape encoder_attention_shape(const Hparams& hp, bool flash) {
    EncoderAttentionShape s;
    s.n_heads = hp.encoder.n_heads;
    s.head_dim = hp.encoder.head_dim;
    s.rope_theta = hp.encoder.rope_theta;
    s.rope_context = hp.encoder.max_position_embeddings;
    s.flash = flash;
    return s;
}

// Both 100 and 101 mel frames give 50, since the division truncates.
int32_t encoder_frames(int32_t n_mel_frames) { return (n_mel_frames - 2) / 2 + 1; }

int32_t whole_clip_encoder_frames(bool flash) { return flash ? kMaxEncoderFramesFlash : kMaxEncoderFramesPlain; }

// For T = 3 and a window of 2, row 2 opens columns 2 and 1 and keeps column 0 at -inf. The window
// must be at least 1, or a row would have no open key and its softmax no finite score. Memory
// grows with T squared: 4096 frames take 32 MiB.
std::vector<ggml_fp16_t> encoder_mask(int32_t T, int32_t window) {
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int32_t q = 0; q < T; ++q) {
        for (int32_t k = q; k >= 0 && q - k < window; --k) mask[size_t(q) * size_t(T) + size_t(k)] = open;
    }
    return mask;
}

ggml_tensor* conv_activation(ggml_context* ctx, ggml_tensor* h, ggml_tensor* bias) {
    // Shaped [1, C], the bias broadcasts along time instead of being matched against it.
    if (bias != nullptr) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ggml_gelu_erf(ctx, h);
}

ggml_tensor* causal_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left_pad) {
    ggml_tensor* padded = ggml_pad_ext(ctx, x, left_pad, 0, 0, 0, 0, 0, 0, 0);
    return conv1d_im2col(ctx, kernel, padded, stride, 0, 1);
}

// Only queries and keys are rotated; values pass no positions. The query and value biases may be
// null, but the output bias is added unconditionally and must exist. A head_dim of 64 gives a
// scale of 0.125.
ggml_tensor* encoder_attention_batched(ggml_context* ctx, ggml_tensor* a, const EncoderLayerWeights& w,
                                       ggml_tensor* positions, ggml_tensor* mask, const EncoderAttentionShape& shape) {
    const float scale = 1.0f / std::sqrt(float(shape.head_dim));
    ggml_tensor* q = by_head(ctx, heads(ctx, a, w.attn_q_w, w.attn_q_b, shape, positions));
    ggml_tensor* k = by_head(ctx, heads(ctx, a, w.attn_k_w, nullptr, shape, positions));
    ggml_tensor* v = by_head(ctx, heads(ctx, a, w.attn_v_w, w.attn_v_b, shape, nullptr));
    ggml_tensor* out = attend(ctx, q, k, v, mask, scale, shape.flash);  // [hd, nh, T, B]
    out = ggml_reshape_3d(ctx, out, int64_t{shape.head_dim} * shape.n_heads, a->ne[1], a->ne[2]);
    return ggml_add(ctx, mul_mat_f32(ctx, w.attn_out_w, out), w.attn_out_b);
}

// Wraps the input as a batch of one and drops that axis again, so single-sequence callers get a
// 2-D result.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* a, const EncoderLayerWeights& w, ggml_tensor* positions,
                               ggml_tensor* mask, const EncoderAttentionShape& shape) {
    ggml_tensor* out =
        encoder_attention_batched(ctx, ggml_reshape_3d(ctx, a, a->ne[0], a->ne[1], 1), w, positions, mask, shape);
    return ggml_reshape_2d(ctx, out, out->ne[0], out->ne[1]);
}

ggml_tensor* encoder_ffn(ggml_context* ctx, ggml_tensor* f, const EncoderLayerWeights& w) {
    ggml_tensor* gate = ggml_silu(ctx, mul_mat_f32(ctx, w.ffn_gate_w, f));
    ggml_tensor* up = mul_mat_f32(ctx, w.ffn_up_w, f);
    return ggml_add(ctx, mul_mat_f32(ctx, w.ffn_down_w, ggml_mul(ctx, gate, up)), w.ffn_down_b);
}

// On failure the returned record has a null graph, which is what a caller must test before using
// any other field.
EncoderGraph encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames, bool flash) {
    EncoderGraph g;
    if (!frames_fit(ctx, n_mel_frames, hp)) return g;
    const int32_t T_enc = encoder_frames(n_mel_frames);
    const int32_t n_audio = T_enc / hp.projector.downsample_factor;
    g.mel_in = typed_input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.encoder.num_mel_bins, n_mel_frames);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "enc.positions", T_enc, 1);
    g.mask = typed_input(ctx, GGML_TYPE_F16, "enc.attn_mask", T_enc, T_enc);
    g.embedder_out = name_tensor(front(ctx, w, g.mel_in), "enc.embedder.out");
    dump_mark_output(g.embedder_out);
    const EncoderAttentionShape shape = encoder_attention_shape(hp, flash);
    ggml_tensor* x = g.embedder_out;
    char name[64];
    for (size_t i = 0; i < w.encoder.size(); ++i) {
        x = encoder_layer(ctx, x, w.encoder[i], hp, g.positions, g.mask, shape);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        g.layer_outputs.push_back(name_tensor(x, name));
        dump_mark_output(x);
    }
    g.encoder_out = name_tensor(rms_normed(ctx, x, w.final_norm_w, hp.encoder.rms_norm_eps), "enc.out");
    dump_mark_output(g.encoder_out);
    g.out = name_tensor(project(ctx, g.encoder_out, w, hp, n_audio), "proj.out");
    // Marking it as an output stops the graph allocator from reusing its memory for later nodes,
    // so it can still be read after the compute.
    ggml_set_output(g.out);
    g.projector_out = g.out;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        // A fresh record hides the tensors built so far; they remain owned by the context.
        return EncoderGraph{};
    }
    g.graph = graph;
    g.T_enc = T_enc;
    g.n_audio = n_audio;
    expand_taps(graph, g);
    return g;
}

// Needs mels equal to the first dimension of mel_in and mel holding at least mels * frames values.
// With 2 bands and 3 frames, band 1 of frame 0 moves from index 3 to index 1.
void upload_encoder_inputs(const EncoderGraph& g, const std::vector<float>& mel, int32_t mels, int32_t window) {
    const int64_t frames = g.mel_in->ne[1];
    std::vector<float> frame_major(size_t(mels) * size_t(frames));
    for (int64_t t = 0; t < frames; ++t) {
        for (int32_t b = 0; b < mels; ++b) frame_major[size_t(t * mels + b)] = mel[size_t(b * frames + t)];
    }
    std::vector<int32_t> positions(size_t(g.T_enc));
    for (int32_t i = 0; i < g.T_enc; ++i) positions[size_t(i)] = i;
    const std::vector<ggml_fp16_t> mask = encoder_mask(g.T_enc, window);
    // Byte counts come from the tensors, not the vectors, so each vector must be at least as large
    // as its tensor.
    ggml_backend_tensor_set(g.mel_in, frame_major.data(), 0, ggml_nbytes(g.mel_in));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
}

}  // namespace auralis::voxtral_realtime
