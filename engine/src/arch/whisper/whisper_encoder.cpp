#include "arch/whisper/whisper_encoder.h"

#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/norms.h"
#include "blocks/encdec/attention_parts.h"
#include "blocks/graph.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::whisper {

namespace {

constexpr uint64_t kEncoderContextBytes = 8388608;
constexpr int32_t kEncoderGraphNodes = 8192;
constexpr int32_t kSchedulerNodes = 16384;

ggml_tensor* named(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// x [D_in, N] → conv → bias → GELU → [D_out, N_out], frames innermost in
// between as the convolution wants them.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
    ggml_tensor* frames = ggml_cont(ctx, ggml_transpose(ctx, x));
    ggml_tensor* y = conv1d_im2col(ctx, kernel, frames, stride, 1, 1);
    if (y == nullptr) return nullptr;
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, bias->ne[0], 1, 1));
    y = ggml_gelu_erf(ctx, y);
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1])));
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const WhisperEncoderBlockWeights& b) {
    ggml_tensor* h = add_if_present(ctx, mul_mat_f32(ctx, b.ffn_fc1_w, x), b.ffn_fc1_b);
    return add_if_present(ctx, mul_mat_f32(ctx, b.ffn_fc2_w, ggml_gelu_erf(ctx, h)), b.ffn_fc2_b);
}

// Allocates enc_out for the output's extents, or keeps the one that fits.
bool enc_out_init(WhisperSession& s, const WhisperModel& model, int64_t width, int64_t length) {
    if (s.enc_out != nullptr && s.enc_out_width == width && s.enc_out_len == length) return true;
    guarded_buffer_free(s.enc_out_buffer);
    if (s.enc_out_ctx != nullptr) ggml_free(s.enc_out_ctx);
    s.enc_out_buffer = nullptr;
    s.enc_out_ctx = nullptr;
    s.enc_out = nullptr;
    s.enc_out_width = s.enc_out_len = 0;
    ggml_init_params init{ggml_tensor_overhead() + 256, nullptr, true};
    s.enc_out_ctx = ggml_init(init);
    if (s.enc_out_ctx == nullptr) {
        engine_log(kLogError, "whisper enc_out: ggml_init failed");
        return false;
    }
    s.enc_out = ggml_set_name(ggml_new_tensor_2d(s.enc_out_ctx, GGML_TYPE_F32, width, length), "enc_out");
    s.enc_out_buffer = ggml_backend_alloc_ctx_tensors(s.enc_out_ctx, model.devices.primary);
    if (s.enc_out_buffer == nullptr) {
        engine_log(kLogError, "whisper enc_out: buffer alloc failed");
        ggml_free(s.enc_out_ctx);
        s.enc_out_ctx = nullptr;
        s.enc_out = nullptr;
        return false;
    }
    s.enc_out_width = int32_t(width);
    s.enc_out_len = int32_t(length);
    return true;
}

void dump_encoder(const WhisperEncoderGraph& g) {
    const struct {
        const char* name;
        const ggml_tensor* tensor;
        const char* stage;
    } fixed[] = {{"enc.mel.in", g.mel_in, "encoder.mel"},         {"enc.conv1.out", g.conv1, "encoder.conv1"},
                 {"enc.conv2.out", g.conv2, "encoder.conv2"},     {"enc.pos_emb", g.pos_emb, "encoder.pos_emb"},
                 {"enc.embed.out", g.embed, "encoder.embed"}};
    for (const auto& f : fixed) {
        if (f.tensor != nullptr) dump_tensor(f.name, f.tensor, f.stage);
    }
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        dump_tensor(name, g.block_outputs[i], stage);
    }
    if (g.final != nullptr) dump_tensor("enc.final", g.final, "encoder.final");
}

}  // namespace

ggml_tensor* whisper_encoder_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* q_w, ggml_tensor* q_b,
                                  ggml_tensor* k_w, ggml_tensor* v_w, ggml_tensor* v_b, ggml_tensor* out_w,
                                  ggml_tensor* out_b, int32_t n_heads, int32_t d_model, bool flash) {
    encdec::Heads heads;
    if (!encdec::heads_fit("whisper encoder", n_heads, d_model, &heads)) return nullptr;
    const int64_t T = x->ne[1];
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, q_w, q_b, x), heads, T, 1);
    ggml_tensor* k = encdec::query_heads(ctx, encdec::project(ctx, k_w, nullptr, x), heads, T, 1);
    ggml_tensor* v = encdec::query_heads(ctx, encdec::project(ctx, v_w, v_b, x), heads, T, 1);
    ggml_tensor* attended = encdec::attend(ctx, q, k, v, nullptr, heads, flash);
    return encdec::project(ctx, out_w, out_b, attended);
}

WhisperEncoderGraph build_whisper_encoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                          int32_t n_mel_frames, bool flash) {
    WhisperEncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        engine_log(kLogError, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                   n_mel_frames);
        return g;
    }
    if (n_mel_frames % 2 != 0) {
        engine_log(kLogError,
                   "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                   n_mel_frames);
        return g;
    }
    const int32_t T_enc = n_mel_frames / 2;
    if (T_enc > hp.enc_max_source_positions) {
        engine_log(kLogError, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
                   hp.enc_max_source_positions);
        return g;
    }
    ggml_tensor* input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames);
    if (input == nullptr) return g;
    ggml_set_input(input);
    g.mel_in = named(input, "enc.mel.in");
    g.conv1 = named(conv_gelu(ctx, input, w.enc_conv0_w, w.enc_conv0_b, 1), "enc.conv1.out");
    if (g.conv1 == nullptr) return {};
    g.conv2 = named(conv_gelu(ctx, g.conv1, w.enc_conv1_w, w.enc_conv1_b, 2), "enc.conv2.out");
    if (g.conv2 == nullptr) return {};
    ggml_tensor* positions = w.enc_pos_emb;
    if (T_enc != hp.enc_max_source_positions) {
        positions = ggml_view_2d(ctx, w.enc_pos_emb, hp.enc_d_model, T_enc, w.enc_pos_emb->nb[1], 0);
    }
    g.pos_emb = named(positions, "enc.pos_emb");
    ggml_tensor* x = g.embed = named(ggml_add(ctx, g.conv2, positions), "enc.embed.out");
    char name[64];
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const WhisperEncoderBlockWeights& b = w.enc_blocks[i];
        ggml_tensor* h = layer_norm_affine(ctx, x, b.norm_attn_w, b.norm_attn_b);
        ggml_tensor* attended = whisper_encoder_attn(ctx, h, b.attn_q_w, b.attn_q_b, b.attn_k_w, b.attn_v_w,
                                                     b.attn_v_b, b.attn_out_w, b.attn_out_b, hp.enc_n_heads,
                                                     hp.enc_d_model, flash);
        if (attended == nullptr) return {};
        ggml_tensor* x1 = ggml_add(ctx, x, attended);
        ggml_tensor* h2 = layer_norm_affine(ctx, x1, b.norm_ffn_w, b.norm_ffn_b);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        x = named(ggml_add(ctx, x1, feed_forward(ctx, h2, b)), name);
        g.block_outputs.push_back(x);
    }
    g.final = g.output = name_tensor(layer_norm_affine(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final");
    ggml_set_output(g.output);
    g.input = input;
    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "whisper encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

auralis_status whisper_encode(WhisperSession& session, const WhisperModel& model, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool dump, int32_t* T_enc) {
    const int64_t start = ggml_time_us();
    if (!ensure_compute_ctx(session, kEncoderContextBytes)) {
        engine_log(kLogError, "whisper run: ensure_compute_ctx (encoder) failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const WhisperEncoderGraph g =
        build_whisper_encoder(session.compute_ctx, model.weights, model.hparams, n_frames, session.enc_flash);
    if (g.input == nullptr || g.output == nullptr || g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (n_mels != g.input->ne[0]) {
        engine_log(kLogError, "whisper run: mel n_mels %d != expected %lld", n_mels, (long long)g.input->ne[0]);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const int64_t width = g.output->ne[0], length = g.output->ne[1];
    if (!enc_out_init(session, model, width, length)) {
        engine_log(kLogError, "whisper run: enc_out_init failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_tensor* target = ggml_view_2d(session.compute_ctx, session.enc_out, width, length, session.enc_out->nb[1], 0);
    ggml_build_forward_expand(g.graph, ggml_cpy(session.compute_ctx, g.output, target));
    session.perf.timers[kTimerEncoderBuild].add(ggml_time_us() - start);

    const int64_t alloc_start = ggml_time_us();
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerNodes, "whisper run"); s) return s;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, "whisper", 637, -1)) {
        engine_log(kLogError, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.input, mel, 0, size_t(n_frames) * size_t(n_mels) * sizeof(float));
    session.perf.timers[kTimerEncoderAlloc].add(ggml_time_us() - alloc_start);

    int64_t compute_us = 0;
    if (auto s = compute_graph(&session, g.graph, "whisper run", "encoder graph compute", &compute_us); s) return s;
    session.perf.timers[kTimerEncoderCompute].add(compute_us);
    if (dump) dump_encoder(g);
    *T_enc = int32_t(length);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
