// The debug forward of a whole clip: the shared FastConformer encoder graph
// over every mel frame, then the projection, the transformer and the speaker
// head. Its stages go to the dumps; the diarization result never uses it.
#include <vector>

#include "arch/sortformer/sortformer_session.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer/fastconformer_encoder.h"
#include "blocks/graph.h"
#include "blocks/sortformer/sortformer_step_graph.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

// 16 MiB, or 16777216 bytes, for the compute context of the whole-clip graph.
constexpr size_t kOfflineContextBytes = size_t(16) << 20;

// What the encoder's last step adds, and the stages it keeps for the dumps.
struct OfflineHead {
    // The caller sets this before the graph is built, since after_blocks reads it; after_blocks
    // fills the three tensors below.
    const SortformerNet* net = nullptr;
    ggml_tensor* projection = nullptr;
    ggml_tensor* transformer = nullptr;
    ggml_tensor* preds = nullptr;
};

// Called while the encoder graph is being built, with the OfflineHead as `user`. It only adds
// operations, so the stored tensors have no values until the graph has been computed. The returned
// predictions continue the graph from the encoder's frames.
ggml_tensor* after_blocks(void* user, ggml_context* ctx, ggml_tensor* frames) {
    auto& head = *static_cast<OfflineHead*>(user);
    const SortformerNet& net = *head.net;
    head.projection = add_if_present(ctx, mul_mat_f32(ctx, net.head.encoder_proj_w, frames), net.head.encoder_proj_b);
    head.transformer = sortformer_transformer(ctx, head.projection, net.hparams, net.head);
    head.preds = sortformer_speaker_head(ctx, head.transformer, net.head);
    // The dumps read these after the computation, so their memory must not be reused for later
    // steps.
    for (ggml_tensor* t : {head.projection, head.transformer, head.preds}) dump_mark_output(t);
    return head.preds;
}

}  // namespace

// Expects s.features to hold the mel values of this clip, as the front end left them. The first
// step that fails ends the call with its status, before any encoder stage is dumped.
auralis_status sortformer_forward_offline(SortformerSession* session, const SortformerModel& model, int32_t n_mels,
                                          int32_t n_frames) {
    SortformerSession& s = *session;
    const SortformerNet& net = model.net;
    if (!new_compute_ctx(&s, kOfflineContextBytes)) return AURALIS_STATUS_OUT_OF_MEMORY;
    OfflineHead head;
    head.net = &net;
    // Points at the local `head`, which has to stay in scope until the dumps at the end have used
    // its tensors.
    const EncoderExtension extension{nullptr, after_blocks, &head};
    EncoderGraph g = build_fastconformer_encoder(s.compute_ctx, net.encoder, net.encoder_hparams, n_frames, kKvTypeF32,
                                                 model.backend_name.c_str(), 1, false, &extension);
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto status = session_scheduler(&s, model.devices.backends, kSortformerGraphNodes, "sortformer diarize");
        status) {
        return status;
    }
    // Releases what an earlier graph held in this session's scheduler, which must happen before
    // another is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!sched_alloc_logged(s.sched, g.graph, kSortformerTag, 1, n_frames)) return AURALIS_STATUS_OUT_OF_MEMORY;
    // Inputs can be written only now, because the tensors have no memory until the scheduler has
    // allocated the graph.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    const int64_t mel_dims[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s.features.data(), int64_t(s.features.size()), mel_dims, 2, "frontend");
    // This input is optional in the encoder graph. When present, its second extent decides how
    // many positions the table gets.
    if (g.pos_emb_in != nullptr) {
        sortformer_rel_pos_table(s.stream.pos_table, s.stream.inv_freq, g.pos_emb_in->ne[1],
                                 net.encoder_hparams.d_model);
        ggml_backend_tensor_set(g.pos_emb_in, s.stream.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
    }
    default_thread_count(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "sortformer offline forward: graph_compute failed");
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    dump_tensor("enc.fastconformer.out", g.enc_final, "encoder");
    dump_tensor("enc.encoder_proj.out", head.projection, "encoder");
    dump_tensor("enc.transformer.out", head.transformer, "encoder");
    dump_tensor("diar.preds_offline", head.preds, "encoder");
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
