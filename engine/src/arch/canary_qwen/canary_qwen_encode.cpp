/*
 * Runs the encoder for one clip and copies the projected audio embeddings to host memory. The
 * order is fixed: build the graph, reset the session's scheduler, allocate, upload the inputs,
 * compute, then read back. The compute context, scheduler and position table belong to the session
 * and are reused from clip to clip, so two encodes must not share a session at the same time.
 * Results have to be read before the next reset gives their memory away.
 */
#include "arch/canary_qwen/canary_qwen_encode.h"

#include <cstdio>

#include "arch/canary_qwen/canary_qwen_encoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::canary_qwen {

namespace {

constexpr const char* kRunOp = "canary_qwen run";
constexpr size_t kEncoderContextBytes = size_t{32} << 20;
constexpr int32_t kSchedulerNodes = 16384;
constexpr int32_t kEncoderSite = 1;

void upload_encoder_inputs(CanaryQwenSession& session, const CanaryQwenModel& model, const std::vector<float>& mel,
                           const EncoderGraph& g) {
    // The byte count comes from the tensor, so mel must hold at least as many floats as mel_in has
    // elements.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    if (g.pos_emb_in == nullptr) return;
    const int64_t d = model.hparams.encoder.d_model, rows = g.pos_emb_in->ne[1];
    // The row count is 2t - 1 for t encoder frames, so (rows + 1) / 2 recovers t: 249 rows give
    // 125 frames, and the table built from 125 has 249 rows again.
    canary_qwen_rel_pos_table(session.pos_table, session.inv_freq, d, (rows + 1) / 2);
    ggml_backend_tensor_set(g.pos_emb_in, session.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
    if (dump_enabled()) {
        const int64_t dims[2] = {rows, d};
        dump_host_f32("enc.pos_emb", session.pos_table.data(), int64_t(session.pos_table.size()), dims, 2,
                      "encoder.pos_emb");
    }
}

// Named by their place: the last block's output is also "enc.final".
void dump_encoder(const EncoderPass& pass) {
    if (!dump_enabled()) return;
    const EncoderGraph& g = pass.encoder;
    char mid[GGML_MAX_NAME], last[GGML_MAX_NAME];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", g.mid_block);
    std::snprintf(last, sizeof last, "enc.block.%d.out", g.last_block);
    const struct {
        const char* name;
        const ggml_tensor* tensor;
        const char* stage;
    } taps[] = {{"enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode"},
                {"enc.block.0.out", g.block0_stages[4], "encoder.block0"},
                {mid, g.mid_block_out, "encoder.block_mid"},
                {last, g.last_block_out, "encoder.block_last"},
                {"enc.final", g.enc_final, "encoder.final"},
                {"perception.proj.out", pass.projection, "perception.proj.out"}};
    for (const auto& [name, tensor, stage] : taps) {
        // A tap the graph did not produce is null and is skipped.
        if (tensor != nullptr) dump_tensor(name, tensor, stage);
    }
}

}  // namespace

auralis_status canary_qwen_encode(CanaryQwenSession& session, const CanaryQwenModel& model,
                                  const std::vector<float>& mel, int32_t frames, std::vector<float>& audio,
                                  int64_t& encode_us) {
    if (frames <= 0) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const int64_t start = ggml_time_us();
    if (!new_compute_ctx(&session, kEncoderContextBytes)) {
        engine_log(kLogError, "canary_qwen run: ggml_init failed (encoder)");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const EncoderPass pass = canary_qwen_encoder_graph(session.compute_ctx, model.weights, model.hparams, frames,
                                                       kKvTypeAutomatic, model.backend_name.c_str());
    if (!pass.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerNodes, kRunOp); s) return s;
    // The scheduler may still hold the previous graph's allocation, which must be released before
    // this one is allocated.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, pass.encoder.graph, kTag, kEncoderSite, frames)) {
        engine_log(kLogError, "canary_qwen run: encoder graph allocation failed \u2014 out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // Uploading has to follow the allocation, because before it the input tensors have no backend
    // memory to write to.
    upload_encoder_inputs(session, model, mel, pass.encoder);
    default_thread_count(session.sched, session.n_threads);
    const ggml_status status = ggml_backend_sched_graph_compute(session.sched, pass.encoder.graph);
    // Covers building, allocation, upload and compute, but not the read-back. It is added even
    // when the compute failed; the earlier returns add nothing.
    encode_us += ggml_time_us() - start;
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "canary_qwen run: encoder compute failed (%d)", int(status));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    dump_encoder(pass);
    // Reached only after a successful compute, so on failure the caller's vector keeps its former
    // contents.
    audio.resize(size_t(ggml_nelements(pass.projection)));
    ggml_backend_tensor_get(pass.projection, audio.data(), 0, ggml_nbytes(pass.projection));
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::canary_qwen
