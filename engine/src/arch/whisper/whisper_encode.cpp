// The encoder pass of one window, and the session's persistent encoder
// output it writes on the device.
#include <cstdio>

#include "arch/whisper/whisper_compute.h"
#include "arch/whisper/whisper_encoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "runtime/devices.h"

namespace auralis::whisper {

namespace {

constexpr int32_t kEncoderAllocSite = 637;

// The buffer goes first, then the context that holds the tensor's metadata. Nulling the handles
// and zeroing the extents makes the next enc_out_init miss its reuse test and allocate again.
void enc_out_release(WhisperSession& session) {
    guarded_buffer_free(session.enc_out_buffer);
    session.enc_out_buffer = nullptr;
    if (session.enc_out_ctx != nullptr) ggml_free(session.enc_out_ctx);
    session.enc_out_ctx = nullptr;
    session.enc_out = nullptr;
    session.enc_out_width = 0;
    session.enc_out_len = 0;
}

// `enc_out` of [width, length] on the primary backend, kept when it already
// has those extents. 7 after its two lines.
auralis_status enc_out_init(WhisperSession& session, const WhisperModel& model, int64_t width, int64_t length) {
    // Windows of equal length share one allocation. The old states stay in it until the copy at
    // the end of the new graph overwrites them.
    if (session.enc_out != nullptr && session.enc_out_width == width && session.enc_out_len == length) {
        return AURALIS_STATUS_OK;
    }
    enc_out_release(session);
    // The last argument is ggml's no_alloc, so this context holds only the metadata of a single
    // tensor; its data comes from the backend buffer below.
    session.enc_out_ctx = ggml_init({ggml_tensor_overhead() + 256, nullptr, true});
    if (session.enc_out_ctx == nullptr) {
        engine_log(kLogError, "whisper enc_out: ggml_init failed");
        engine_log(kLogError, "whisper run: enc_out_init failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    session.enc_out = ggml_new_tensor_2d(session.enc_out_ctx, GGML_TYPE_F32, width, length);
    ggml_set_name(session.enc_out, "enc_out");
    session.enc_out_buffer = ggml_backend_alloc_ctx_tensors(session.enc_out_ctx, model.devices.primary);
    if (session.enc_out_buffer == nullptr) {
        // Also frees the context made above, so a failed allocation leaves no tensor without
        // memory behind for a later window to find.
        enc_out_release(session);
        engine_log(kLogError, "whisper enc_out: buffer alloc failed");
        engine_log(kLogError, "whisper run: enc_out_init failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // The extents are recorded last, so the reuse test can only match a tensor that has its
    // buffer.
    session.enc_out_width = int32_t(width);
    session.enc_out_len = int32_t(length);
    return AURALIS_STATUS_OK;
}

// Reads tensor contents, so it must run after the compute and before another pass reuses the
// compute context. Block 3 is written as "enc.block.3.out" under the stage "encoder.block3.out".
void dump_stages(const WhisperEncoderGraph& g) {
    const struct {
        const char* name;
        const ggml_tensor* tensor;
        const char* stage;
    } stages[] = {
        {"enc.mel.in", g.mel_in, "encoder.mel"},     {"enc.conv1.out", g.conv1, "encoder.conv1"},
        {"enc.conv2.out", g.conv2, "encoder.conv2"}, {"enc.pos_emb", g.pos_emb, "encoder.pos_emb"},
        {"enc.embed.out", g.embed, "encoder.embed"},
    };
    for (const auto& s : stages) {
        if (s.tensor != nullptr) dump_tensor(s.name, s.tensor, s.stage);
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

auralis_status whisper_encode(WhisperSession& session, const WhisperModel& model, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool dump, int32_t* T_enc) {
    // The band count must equal the model's because the upload below takes its byte count from
    // n_mels, while the input tensor is sized from the hyper-parameters.
    if (mel == nullptr || T_enc == nullptr || n_mels != model.hparams.enc_num_mel_bins) {
        engine_log(kLogError, "whisper encoder: invalid window (mel=%p, n_mels=%d; the model takes %d bands)",
                   static_cast<const void*>(mel), n_mels, model.hparams.enc_num_mel_bins);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    if (!ensure_compute_ctx(session, kEncoderContextBytes)) {
        engine_log(kLogError, "whisper run: ensure_compute_ctx (encoder) failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const WhisperEncoderGraph g =
        build_whisper_encoder(session.compute_ctx, model.weights, model.hparams, n_frames, session.enc_flash);
    // A null handle ends the pass before enc_out_init, so the states of an earlier window are
    // still in place.
    if (g.input == nullptr || g.output == nullptr || g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const int64_t width = g.output->ne[0], length = g.output->ne[1];
    if (auto s = enc_out_init(session, model, width, length); s) return s;
    // The view lives in the compute context but points at the session's own memory. Copying into
    // it as the graph's last step lets the states outlive the compute context, which the next pass
    // takes over.
    ggml_tensor* target = ggml_view_2d(session.compute_ctx, session.enc_out, width, length, session.enc_out->nb[1], 0);
    ggml_build_forward_expand(g.graph, ggml_cpy(session.compute_ctx, g.output, target));
    session.perf.add(WhisperStage::enc_build, start);

    const int64_t alloc_start = ggml_time_us();
    if (auto s = whisper_alloc_graph(session, model, g.graph, kEncoderAllocSite,
                                     "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        s) {
        return s;
    }
    // The input has memory only once the scheduler has allocated the graph, so the upload cannot
    // move up. 80 bands over 3000 frames are 80 * 3000 * 4 = 960000 bytes; widening each factor
    // first keeps the product out of 32-bit arithmetic.
    ggml_backend_tensor_set(g.input, mel, 0, size_t(n_frames) * size_t(n_mels) * sizeof(float));
    session.perf.add(WhisperStage::enc_alloc, alloc_start);

    const int64_t compute_start = ggml_time_us();
    // On failure *T_enc stays unset, and the contents of enc_out must not be read as this window's
    // states.
    if (auto s = whisper_compute_graph(session, g.graph, "encoder graph"); s) return s;
    session.perf.add(WhisperStage::enc_compute, compute_start);
    if (dump) dump_stages(g);
    *T_enc = int32_t(length);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
