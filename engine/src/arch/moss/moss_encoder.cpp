/*
 * Turns raw samples into the audio rows that the decoder injects into the prompt. moss_encode cuts
 * the clip into chunks of equal length, and encode_chunk takes each through the mel front end and
 * the encoder graph, then appends the frames that cover real audio to a host buffer. Once the last
 * chunk is in, adapt merges neighbouring frames of the joined buffer and projects them in a single
 * graph. Each graph gets a fresh compute context on the session's scheduler, so results are copied
 * to the host before the next one is built. The embeddings and their count are written only on
 * full success.
 */
#include "arch/moss/moss_encoder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/audio_encoder/conv_gelu_stem.h"
#include "blocks/audio_encoder/pre_norm_encoder_block.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"
#include "runtime/status_texts.h"

namespace auralis::moss {

namespace {

constexpr size_t kEncodeContextBytes = size_t{16} << 20;
constexpr int kEncoderGraphNodes = 8192;
constexpr int kAdaptorGraphNodes = 2048;
constexpr int32_t kEncoderSchedulerGraphSize = 16384;
constexpr int32_t kEncoderSite = 540;
constexpr int32_t kAdaptorSite = 600;

ggml_tensor* marked(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// The count must be even because the second convolution has stride 2 and the graph takes N / 2 as
// its length: 3000 mel frames become 1500 encoder frames.
bool frames_fit(ggml_context* ctx, const MossHparams& h, int32_t N) {
    if (ctx == nullptr || N < 1 || N % 2 != 0) {
        engine_log(kLogError, "moss encoder: invalid n_mel_frames=%d", N);
        return false;
    }
    // Each encoder frame takes one row of the position table, so a longer input would make the
    // view in moss_encoder_graph run past its end.
    if (N / 2 > h.enc_max_source_positions) {
        engine_log(kLogError, "moss encoder: T_enc=%d exceeds max_source_positions=%d", N / 2,
                   h.enc_max_source_positions);
        return false;
    }
    return true;
}

// The blocks after the positions; null when one cannot be built.
ggml_tensor* encoder_blocks(ggml_context* ctx, ggml_tensor* x, const MossWeights& w, const MossHparams& h, bool flash,
                            MossEncoderGraph& g) {
    const int32_t layers = int32_t(w.encoder.size());
    char name[GGML_MAX_NAME];
    for (int32_t i = 0; i < layers; ++i) {
        x = pre_norm_encoder_block(ctx, x, w.encoder[size_t(i)], h.enc_n_heads, h.enc_d_model, flash, "moss encoder");
        if (x == nullptr) return nullptr;
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        if (i == 0) g.block0 = marked(x, name);
        // In a one-layer encoder block 0 is also the last, and its tensor is reused without a
        // second marking.
        if (i == layers - 1) g.block_last = i == 0 ? x : marked(x, name);
    }
    return x;
}

int64_t elapsed_since(int64_t start) { return ggml_time_us() - start; }

auralis_status ensure_scheduler(MossSession& session, const MossModel& model) {
    return session_scheduler(&session, model.devices.backends, kEncoderSchedulerGraphSize, "moss encode");
}

auralis_status chunk_mel(MossSession& session, const MossModel& model, const std::vector<float>& chunk, int32_t& frames,
                         int64_t& frontend_us) {
    const int64_t start = ggml_time_us();
    int32_t mels = 0;
    // session.mel is overwritten by each chunk, so it must be uploaded before the next one is
    // computed. The elapsed time is added even when the front end fails.
    const auralis_status s =
        model.frontend->compute(chunk.data(), chunk.size(), session.mel, mels, frames, session.n_threads, 0);
    frontend_us += elapsed_since(start);
    if (s != AURALIS_STATUS_OK) engine_log(kLogError, "moss encode: mel compute failed (%s)", status_text(s));
    return s;
}

void dump_encoder(const MossEncoderGraph& g, int32_t layers) {
    if (!dump_enabled()) return;
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, "enc.block.%d.out", layers - 1);
    if (g.pos_add != nullptr) dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
    if (g.block0 != nullptr) dump_tensor("enc.block.0.out", g.block0, "enc.block.0");
    if (g.block_last != nullptr) dump_tensor(name, g.block_last, "enc.block.last");
    if (g.output != nullptr) dump_tensor("enc.ln_post.out", g.output, "enc.ln_post");
}

// Encodes one zero-padded chunk and appends its first `keep` frames.
auralis_status encode_chunk(MossSession& session, const MossModel& model, const std::vector<float>& chunk, int32_t keep,
                            bool first_dump, std::vector<float>& kept, int64_t& frontend_us, int64_t& encode_us) {
    const MossHparams& h = model.hparams;
    int32_t frames = 0;
    if (auto s = chunk_mel(session, model, chunk, frames, frontend_us); s) return s;
    if (first_dump && dump_enabled()) {
        // Innermost dimension first, as in ggml: frames run fastest, which matches the shape of
        // mel_in.
        const int64_t dims[2] = {frames, h.enc_num_mel_bins};
        dump_host_f32("enc.mel.in", session.mel.data(), int64_t(session.mel.size()), dims, 2, "frontend.mel.norm");
    }
    if (auto s = fresh_compute_context(&session, "moss encode", kEncodeContextBytes); s) return s;
    const MossEncoderGraph g = moss_encoder_graph(session.compute_ctx, model.weights, h, frames, session.flash_enc);
    if (g.graph == nullptr || g.output == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kEncoderSite, frames)) {
        engine_log(kLogError, "moss encode: encoder graph allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.mel_in, session.mel.data(), 0, ggml_nbytes(g.mel_in));
    int64_t us = 0;
    if (auto s = compute_graph(&session, g.graph, "moss encode", "encoder graph compute", &us); s) return s;
    encode_us += us;
    if (first_dump) dump_encoder(g, h.enc_n_layers);
    const int32_t T_out = int32_t(g.output->ne[1]);
    // Checked before the read below, which would otherwise go past the end of the output tensor.
    if (T_out < keep) {
        engine_log(kLogError, "moss encode: keep_cols=%d > T_whisper=%d", keep, T_out);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Frames lie one after another, each enc_d_model floats wide, so the first `keep` frames are
    // one unbroken run from offset 0. Keeping 400 frames of width 1024 appends 409600 floats. The
    // frames after them stem from the zero padding and are left out.
    const size_t values = size_t(keep) * size_t(h.enc_d_model);
    const size_t at = kept.size();
    kept.resize(at + values);
    ggml_backend_tensor_get(g.output, kept.data() + at, 0, values * sizeof(float));
    return AURALIS_STATUS_OK;
}

auralis_status adapt(MossSession& session, const MossModel& model, const std::vector<float>& kept, int32_t total,
                     bool dump, std::vector<float>& embeddings, int64_t& encode_us) {
    const MossHparams& h = model.hparams;
    if (auto s = fresh_compute_context(&session, "moss encode", kEncodeContextBytes); s) return s;
    const MossAdaptorGraph g = moss_adaptor_graph(session.compute_ctx, model.weights, h, total);
    if (g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kAdaptorSite, total)) {
        engine_log(kLogError, "moss encode: adaptor graph allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // The graph was built for `total` frames, so kept must hold exactly that many, or at least no
    // fewer; moss_encode raises both together.
    ggml_backend_tensor_set(g.merge_in, kept.data(), 0, ggml_nbytes(g.merge_in));
    int64_t us = 0;
    if (auto s = compute_graph(&session, g.graph, "moss encode", "adaptor graph compute", &us); s) return s;
    encode_us += us;
    if (dump && dump_enabled()) {
        dump_tensor("enc.merge.out", g.merged, "enc.merge");
        dump_tensor("enc.adaptor.out", g.output, "enc.adaptor");
    }
    embeddings.resize(size_t(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, embeddings.data(), 0, ggml_nbytes(g.output));
    return AURALIS_STATUS_OK;
}

}  // namespace

MossEncoderGraph moss_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h, int32_t n_mel_frames,
                                    bool flash) {
    MossEncoderGraph g;
    if (!frames_fit(ctx, h, n_mel_frames)) return g;
    const int64_t D = h.enc_d_model, T = n_mel_frames / 2;
    g.mel_in = typed_input(ctx, GGML_TYPE_F32, "enc.mel.in", n_mel_frames, h.enc_num_mel_bins);
    // mel_in has frames first, while conv_gelu works with channels first: its result goes straight
    // into the second call and is then added to positions of shape [D, T]. Hence the transpose on
    // the first call only.
    ggml_tensor* x = conv_gelu(ctx, ggml_transpose(ctx, g.mel_in), w.conv0_w, w.conv0_b, 1);
    if (x != nullptr) x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2);
    if (x == nullptr) return MossEncoderGraph{};
    // A view of the table's first T rows, without a copy. Positions therefore start again at 0 in
    // every chunk.
    ggml_tensor* pos = ggml_view_2d(ctx, w.pos_emb, D, T, w.pos_emb->nb[1], 0);
    g.pos_add = marked(ggml_add(ctx, x, pos), "enc.pos_add.out");
    x = encoder_blocks(ctx, g.pos_add, w, h, flash, g);
    if (x == nullptr) return MossEncoderGraph{};
    g.output = name_tensor(layer_norm_affine(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
    ggml_set_output(g.output);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "moss encoder: ggml_new_graph_custom failed");
        return MossEncoderGraph{};
    }
    ggml_build_forward_expand(graph, g.output);
    // The block taps stay null when there are no layers. Those already reached from the output are
    // not added a second time.
    for (ggml_tensor* tap : {g.pos_add, g.block0, g.block_last}) {
        if (tap != nullptr) ggml_build_forward_expand(graph, tap);
    }
    g.graph = graph;
    return g;
}

MossAdaptorGraph moss_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h, int32_t K) {
    MossAdaptorGraph g;
    const int32_t m = h.audio_merge_size;
    // A remainder would leave an incomplete group of frames, which the reshape below cannot
    // express, so K has to divide evenly by m.
    if (ctx == nullptr || K < 1 || m < 1 || K % m != 0) {
        engine_log(kLogError, "moss adaptor: invalid T_trim=%d (merge=%d)", K, m);
        return g;
    }
    const int64_t D = h.enc_d_model;
    g.n_tokens = K / m;
    g.merge_in = typed_input(ctx, GGML_TYPE_F32, "enc.merge.in", D, K);
    // Merging only reinterprets memory: m frames in a row become one long row. With D 1024, m 4
    // and K 1500, [1024, 1500] turns into [4096, 375]. ggml_cont then gives the result its own
    // storage.
    g.merged = marked(ggml_cont(ctx, ggml_reshape_2d(ctx, g.merge_in, D * m, g.n_tokens)), "enc.merge.out");
    ggml_tensor* x = add_if_present(ctx, mul_mat_f32(ctx, w.adaptor_fc1_w, g.merged), w.adaptor_fc1_b);
    x = add_if_present(ctx, mul_mat_f32(ctx, w.adaptor_fc2_w, ggml_silu(ctx, x)), w.adaptor_fc2_b);
    // This norm is given rms_norm_eps explicitly, whereas the encoder's final norm uses the
    // helper's default epsilon.
    x = layer_norm_affine(ctx, x, w.adaptor_norm_w, w.adaptor_norm_b, h.rms_norm_eps);
    g.output = name_tensor(x, "enc.adaptor.out");
    ggml_set_output(g.output);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kAdaptorGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "moss adaptor: ggml_new_graph_custom failed");
        return MossAdaptorGraph{};
    }
    ggml_build_forward_expand(graph, g.output);
    ggml_build_forward_expand(graph, g.merged);
    g.graph = graph;
    return g;
}

auralis_status moss_encode(MossSession& session, const MossModel& model, const float* samples, int32_t n_samples,
                           bool dump, std::vector<float>& embeddings, int32_t& T_enc, int64_t& frontend_us,
                           int64_t& encode_us) {
    if (auto s = ensure_scheduler(session, model); s) return s;
    if (n_samples < 1) {
        engine_log(kLogError, "moss encode: bad T_trim_total=%d", 0);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const MossHparams& h = model.hparams;
    const int32_t C = moss_chunk_samples(h);
    std::vector<float> chunk, kept;
    int64_t total = 0;
    // The offset is 64-bit because the last e += C may step beyond the int32 range for a very long
    // clip.
    for (int64_t e = 0; e < n_samples; e += C) {
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        const int32_t real = int32_t(std::min<int64_t>(n_samples - e, C));
        // Counted from the real samples, not the padded length, so padding earns no tokens. With C
        // 480000, a clip of 1000000 samples gives real lengths of 480000, 480000 and 40000.
        const int32_t k = moss_audio_token_count(h, real);
        if (k < 1) {
            engine_log(kLogError, "moss encode: degenerate token_len for chunk (real_len=%d)", real);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        // Refilled with zeros each time; otherwise a short last chunk would carry the tail of the
        // chunk before it.
        chunk.assign(size_t(C), 0.0f);
        std::copy(samples + e, samples + e + real, chunk.begin());
        // Back from tokens to encoder frames. As a whole multiple of the merge size, it ensures
        // that no merged group in adapt straddles two chunks.
        const int32_t keep = k * h.audio_merge_size;
        if (auto s = encode_chunk(session, model, chunk, keep, dump && e == 0, kept, frontend_us, encode_us); s) {
            return s;
        }
        total += keep;
    }
    if (total < 1 || total % h.audio_merge_size != 0 || total > INT32_MAX) {
        engine_log(kLogError, "moss encode: bad T_trim_total=%lld", static_cast<long long>(total));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<float> out;
    if (auto s = adapt(session, model, kept, int32_t(total), dump, out, encode_us); s) return s;
    embeddings = std::move(out);
    // Equals the sum of the chunks' token counts: with a merge size of 4, chunks of 375 and 100
    // tokens keep 1900 frames and give 475 rows.
    T_enc = int32_t(total) / h.audio_merge_size;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::moss
