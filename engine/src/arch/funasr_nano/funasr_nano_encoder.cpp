/*
 * Builds the encoder and adaptor graphs without computing them. The encoder scales the features,
 * adds the positions and hands the sum to the shared SAN-M stack; the adaptor projects the encoder
 * rows through two linear layers and refines them with pre-norm transformer blocks. Small helpers
 * supply the layers, and intermediate tensors are named and marked so that they can be dumped
 * after the computation. Both builders report failure through a null graph, which the caller has
 * to test before using the record.
 */
#include "arch/funasr_nano/funasr_nano_encoder.h"

#include <cmath>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/attention/heads_attention.h"
#include "blocks/graph.h"

namespace auralis::funasr_nano {

namespace {

ggml_tensor* marked(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
    // A null bias is allowed and leaves the plain product.
    return add_if_present(ctx, mul_mat_f32(ctx, weight, x), bias);
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
    // ggml_norm only normalizes, so the learned scale and shift are applied separately.
    return add_if_present(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), weight), bias);
}

// [D, T] → [d, T, H], contiguous.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* t, int64_t d, int64_t H) {
    // D is split as d × H, for example 512 = 64 × 8. The permutation then swaps the head and frame
    // axes so that attention runs over frames within each head.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, d, H, t->ne[1], 1), 0, 2, 1, 3));
}

// Every frame attends to every frame of the clip: no mask.
ggml_tensor* adaptor_attention(ggml_context* ctx, ggml_tensor* h, const AdaptorBlockWeights& b,
                               const AdaptorHparams& a) {
    const int64_t d = a.d_head, H = a.n_heads, T = h->ne[1];
    ggml_tensor* q = heads(ctx, linear(ctx, b.q_weight, b.q_bias, h), d, H);
    ggml_tensor* k = heads(ctx, linear(ctx, b.k_weight, b.k_bias, h), d, H);
    ggml_tensor* v = heads(ctx, linear(ctx, b.v_weight, b.v_bias, h), d, H);
    // The scale is the usual 1 / sqrt(d): heads of width 64 give 0.125.
    ggml_tensor* out = heads_attention(ctx, q, k, v, nullptr, 1.0f / std::sqrt(float(d)), true);
    // Joins the heads into rows again. The reshape needs contiguous data, hence the copy, and it
    // holds only if d_head × n_heads equals llm_dim.
    out = ggml_reshape_2d(ctx, ggml_cont(ctx, out), a.llm_dim, T);
    return linear(ctx, b.out_weight, b.out_bias, out);
}

ggml_tensor* adaptor_block(ggml_context* ctx, ggml_tensor* x, const AdaptorBlockWeights& b, const AdaptorHparams& a) {
    const float eps = a.layer_norm_eps;
    // The norm is applied to the branch alone and the unnormalized x is added back. The
    // feed-forward half below follows the same pattern on the updated x.
    x = ggml_add(ctx, x, adaptor_attention(ctx, norm(ctx, x, b.norm_attn_weight, b.norm_attn_bias, eps), b, a));
    ggml_tensor* h = norm(ctx, x, b.norm_ffn_weight, b.norm_ffn_bias, eps);
    h = linear(ctx, b.fc2_weight, b.fc2_bias, ggml_relu(ctx, linear(ctx, b.fc1_weight, b.fc1_bias, h)));
    return ggml_add(ctx, x, h);
}

SanmBlockContext sanm_context(const EncoderHparams& e) {
    SanmBlockContext c;
    c.n_heads = e.n_heads;
    c.d_model = e.d_model;
    c.kernel_size = e.kernel_size;
    c.use_flash = true;
    return c;
}

}  // namespace

EncoderGraph funasr_nano_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                       int32_t T_lfr) {
    EncoderGraph g;
    if (ctx == nullptr || T_lfr <= 0) {
        engine_log(kLogError, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void*>(ctx),
                   T_lfr);
        return g;
    }
    const EncoderHparams& e = hp.encoder;
    g.features = named_input(ctx, "frontend.in", e.d_input, T_lfr, 1, 1);
    name_tensor(g.features, "frontend.fbank.lfr.cmvn.out");
    g.positions = named_input(ctx, "pe.in", e.d_input, T_lfr, 1, 1);
    // The factor comes from d_model although the rows are still d_input wide; a d_model of 512
    // gives about 22.6. Only the features are scaled, not the positions.
    ggml_tensor* x = ggml_add(ctx, ggml_scale(ctx, g.features, std::sqrt(float(e.d_model))), g.positions);
    g.output = sanm_encoder_stack(ctx, x, w.encoder, sanm_context(e), g.stages);
    // Returns an empty record, so the input tensors created above are not handed out either.
    if (g.output == nullptr) return {};
    // Keeps the allocator from reusing this tensor's memory for later nodes, so it can be read
    // after the computation.
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "funasr_nano encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

AdaptorGraph funasr_nano_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                       int32_t T_in) {
    AdaptorGraph g;
    if (ctx == nullptr || T_in <= 0) {
        engine_log(kLogError, "funasr_nano adaptor: invalid arg (T_in=%d)", T_in);
        return g;
    }
    const AdaptorHparams& a = hp.adaptor;
    g.input = named_input(ctx, "adaptor.enc_in", a.encoder_dim, T_in, 1, 1);
    // The tap holds the values before the ReLU, which is applied to them only as input to the
    // second layer.
    g.linear1 = marked(linear(ctx, w.linear1_weight, w.linear1_bias, g.input), "adaptor.linear1.out");
    g.linear2 = marked(linear(ctx, w.linear2_weight, w.linear2_bias, ggml_relu(ctx, g.linear1)), "adaptor.linear2.out");
    ggml_tensor* x = g.linear2;
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        x = adaptor_block(ctx, x, w.adaptor_blocks[i], a);
        // Only the first block is tapped.
        if (i == 0) g.block0 = marked(x, "adaptor.blocks.0.out");
    }
    g.output = marked(x, "adaptor.out");  // without blocks, the linear2 result under its final name
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, kAdaptorGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

int32_t funasr_nano_audio_tokens(int32_t T_in, bool use_low_frame_rate) {
    // Without this test, 0 rows would give one token at the low frame rate, since -1 / 8 truncates
    // to 0.
    if (T_in <= 0) return 0;
    // This is T_in / 8 rounded up: 8 rows give 1 token and 9 give 2.
    return use_low_frame_rate ? (T_in - 1) / 8 + 1 : T_in;
}

}  // namespace auralis::funasr_nano
