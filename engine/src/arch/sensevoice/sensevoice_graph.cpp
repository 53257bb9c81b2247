/*
 * Builds the ggml graph that takes filterbank rows to CTC log-probabilities, and writes its
 * intermediate values as dumps. sensevoice_encoder_graph creates the named inputs, puts the prefix
 * rows before the frames, scales, adds positions, runs the encoder stack and applies the CTC head.
 * Building only lays out tensors: the caller still has to allocate the graph, upload the inputs
 * and compute it. The SenseVoiceGraph record carries the tensor handles through these later steps,
 * and they stay valid only as long as the caller's ggml context.
 */
#include "arch/sensevoice/sensevoice_graph.h"

#include <cmath>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/graph.h"
#include "blocks/sanm/sanm_encoder.h"

namespace auralis {

namespace {

// The node capacity is fixed when the graph is created and ggml asserts if it is exceeded, so a
// graph with more nodes needs a larger number here and in kSchedulerGraphSize.
constexpr int32_t kGraphNodes = 8192;

// ggml may reuse an intermediate's memory for later nodes unless it is flagged as an output, so
// the mark has to be set while building, before allocation.
ggml_tensor* named(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

ggml_tensor* index_input(ggml_context* ctx, const char* name, int64_t n) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_input(t);
    return name_tensor(t, name);
}

// The prefix rows [d_input, 4] (language, event, emotion, normalisation)
// before the frames, repeated over the clips of a batch.
ggml_tensor* with_prefix(ggml_context* ctx, SenseVoiceGraph& g, ggml_tensor* table, int64_t batch) {
    g.lid_emb = named(ggml_get_rows(ctx, table, g.language_index), "enc.prefix.lid_emb");
    g.event_emo_emb = named(ggml_get_rows(ctx, table, g.event_indices), "enc.prefix.event_emo_emb");
    g.textnorm_emb = named(ggml_get_rows(ctx, table, g.textnorm_index), "enc.prefix.textnorm_emb");
    // One clip needs no repeat, since a [d_input, 4] prefix already joins [d_input, T, 1].
    if (batch == 1) {
        return ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1),
                           ggml_concat(ctx, g.textnorm_emb, g.features, 1), 1);
    }
    ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
    // Only the shape of this tensor is used, by ggml_repeat; it never gets data. With T = 100 and
    // B = 3 the prefix becomes [d_input, 4, 3] and the result [d_input, 104, 3], with the same
    // four rows before each clip.
    ggml_tensor* shape = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, prefix->ne[0], kSenseVoicePrefixFrames, batch);
    return ggml_concat(ctx, ggml_repeat(ctx, prefix, shape), g.features, 1);
}

}  // namespace

SenseVoiceGraph sensevoice_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHparams& hp,
                                         int32_t frames, int32_t batch, bool use_masks) {
    SenseVoiceGraph g;
    if (ctx == nullptr || frames <= 0 || batch <= 0) {
        engine_log(kLogError, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                   static_cast<void*>(ctx), frames, batch);
        return g;
    }
    const int64_t in = hp.d_input, total = int64_t(frames) + kSenseVoicePrefixFrames;
    const bool masked = use_masks && batch > 1;
    g.features = named_input(ctx, "frontend.in", in, frames, batch, 1);
    g.language_index = index_input(ctx, "prefix.lid_idx", 1);
    g.event_indices = index_input(ctx, "prefix.event_emo_idx", 2);
    g.textnorm_index = index_input(ctx, "prefix.textnorm_idx", 1);
    g.positions = named_input(ctx, "pe.in", in, total, 1, 1);
    SanmBlockContext context;
    context.n_heads = hp.n_heads;
    context.d_model = hp.d_model;
    context.kernel_size = hp.kernel_size;
    // Flash attention is used only when there are no padding masks.
    context.use_flash = !masked;
    if (masked) {
        g.attn_pad_mask = named_input(ctx, "batch.attn_pad_mask", total, 1, 1, batch);
        g.conv_pad_mask = named_input(ctx, "batch.conv_pad_mask", 1, total, batch, 1);
        context.attn_mask = g.attn_pad_mask;
        context.fsmn_mask = g.conv_pad_mask;
    }
    dump_mark_output(g.features);

    g.with_prefix = named(with_prefix(ctx, g, w.prefix_table, batch), "enc.input.with_prefix");
    // The factor comes from d_model although the rows are d_input wide: d_model = 512 gives about
    // 22.6. Positions are added after scaling, so they are not scaled themselves, and the single
    // [d_input, T + 4] set broadcasts over the batch.
    ggml_tensor* x = ggml_scale(ctx, g.with_prefix, std::sqrt(float(hp.d_model)));
    if (sanm_encoder_stack(ctx, ggml_add(ctx, x, g.positions), w.encoder, context, g.encoder) == nullptr) return {};
    g.logits =
        named(add_if_present(ctx, mul_mat_f32(ctx, w.ctc_weight, g.encoder.tp_norm_out), w.ctc_bias), "ctc.logits.raw");
    // ggml_soft_max normalises along the first dimension, here the vocabulary, so each frame gets
    // its own distribution.
    g.log_probs = named(ggml_log(ctx, ggml_soft_max(ctx, g.logits)), "ctc.log_probs");
    // The run reads this tensor back whether or not dumping is on, so it is flagged here without
    // relying on named().
    ggml_set_output(g.log_probs);
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "sensevoice encoder: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.log_probs);
    return g;
}

void sensevoice_dump_stages(const SenseVoiceGraph& g) {
    if (!dump_enabled()) return;
    auto dump = [](const char* name, const ggml_tensor* t, const char* stage) {
        if (t != nullptr) dump_tensor(name, t, stage);
    };
    dump("frontend.fbank.lfr.cmvn.out", g.features, "frontend.lfr.cmvn");
    dump("enc.prefix.lid_emb", g.lid_emb, "encoder.prefix.lid");
    dump("enc.prefix.event_emo_emb", g.event_emo_emb, "encoder.prefix.event_emo");
    dump("enc.prefix.textnorm_emb", g.textnorm_emb, "encoder.prefix.textnorm");
    dump("enc.input.with_prefix", g.with_prefix, "encoder.input.with_prefix");
    dump_sanm_encoder(g.encoder);
    dump("ctc.logits.raw", g.logits, "ctc.logits.raw");
    dump("ctc.log_probs", g.log_probs, "ctc.log_probs");
}

}  // namespace auralis
