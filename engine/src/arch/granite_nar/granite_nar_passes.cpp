/*
 * Carries a clip through the device in the order encode, project, refine, with host vectors in the
 * session linking the steps: encoder_out feeds the projector, and audio_embeddings with n_audio
 * feed the text pass. The passes share one scheduler, and allocating a graph on it gives up the
 * previous one, so whatever a later pass needs must be read back first. Inputs can be uploaded
 * only once the graph is allocated, because its tensors have no buffer before that. A failing step
 * returns its status at once and leaves the fields already written as they are.
 */
#include "arch/granite_nar/granite_nar_passes.h"

#include <ggml-backend.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "arch/granite_nar/granite_nar_encoder_graph.h"
#include "arch/granite_nar/granite_nar_projector_graph.h"
#include "arch/granite_nar/granite_nar_text_graph.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/granite_conformer/granite_attention_inputs.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::granite_nar {

namespace {

constexpr const char* kRunPrefix = "granite_nar run";
constexpr size_t kEncoderContextBytes = size_t(32) << 20;
constexpr size_t kProjectorContextBytes = size_t(16) << 20;
constexpr size_t kTextContextBytes = size_t(128) << 20;
// The one limit given to the scheduler for all three graphs, so it must cover the nodes and leaves
// of the largest; the projector's graph alone is capped at 4096 nodes.
constexpr int32_t kSchedulerNodes = 32768;

// Frees the context on every return path of a pass. The graph and tensor records live inside it,
// so none of them may be used after the owner goes out of scope.
struct ContextFree {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using OwnedContext = std::unique_ptr<ggml_context, ContextFree>;

// The third field is no_alloc: the context holds only tensor and graph records while the scheduler
// supplies the data, so `bytes` bounds the number of records and not the size of the clip's
// tensors.
OwnedContext metadata_context(size_t bytes) {
    ggml_init_params params{bytes, nullptr, true};
    return OwnedContext(ggml_init(params));
}

auralis_status out_of_memory(const char* what) {
    engine_log(kLogError, "%s: %s — out of memory.", kRunPrefix, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// The session's scheduler, reset, with `graph` allocated on it.
auralis_status allocate(GraniteNarSession& session, const GraniteNarModel& model, ggml_cgraph* graph,
                        const char* failure) {
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerNodes, kRunPrefix); s) return s;
    // Drops the previous graph's allocation; its device tensors must not be read from here on.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kLogPrefix, 0, -1)) return out_of_memory(failure);
    return AURALIS_STATUS_OK;
}

// The byte count comes from the tensor, not the vector, so `values` must hold at least
// ggml_nbytes(tensor) bytes. Optional inputs that a graph left null, and inputs that got no
// buffer, are skipped silently.
template <class T>
void upload(ggml_tensor* tensor, const std::vector<T>& values) {
    if (tensor != nullptr && tensor->buffer != nullptr)
        ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

// The null test comes first because ggml_nelements reads the tensor. The zeros are floats, so the
// tensor must be F32.
void upload_zeros(ggml_tensor* tensor) {
    if (tensor != nullptr) upload(tensor, std::vector<float>(size_t(ggml_nelements(tensor)), 0.0f));
}

// Sized by elements but filled by bytes, so T must match the tensor's element type: float for F32,
// int32_t for I32. The tensor must not be null.
template <class T>
std::vector<T> read_back(const ggml_tensor* tensor) {
    std::vector<T> values(size_t(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, values.data(), 0, ggml_nbytes(tensor));
    return values;
}

// The key mask of every block: zeros, the last block's padded keys at −∞.
std::vector<float> block_masks(const GraniteNarEncoderGraph& g, int32_t context) {
    // One context × context slice per block, laid end to end. With a context of 4 and 3 blocks
    // there are 48 values, and the last block's 16 start at index 32. g.blocks must be at least 1,
    // or the copy would start before the vector.
    const size_t slice = size_t(context) * size_t(context);
    std::vector<float> masks(slice * size_t(g.blocks), 0.0f);
    const std::vector<float> last = granite_last_block_mask(context, g.last_block_frames);
    std::copy(last.begin(), last.end(), masks.end() - std::ptrdiff_t(slice));
    return masks;
}

// Reads device tensors, so it belongs after the compute and before the next pass allocates its
// graph.
void dump_encoder(const GraniteNarEncoderGraph& g) {
    if (!dump_enabled()) return;
    for (const auto& [name, tensor] : g.named) dump_tensor(name.c_str(), tensor, "encoder");
    dump_tensor("enc.ctc_logits", g.ctc_logits, "encoder");
}

auralis_status read_hypothesis(const GraniteNarEncoderGraph& g, const GraniteNarHparams& hp,
                               std::vector<int32_t>& hypothesis) {
    hypothesis.clear();
    // No mass tensor or no window yields an empty hypothesis with an OK status, which
    // granite_nar_run turns into an empty transcript and not an error.
    if (g.bpe_window_mass == nullptr || g.windows < 1) return AURALIS_STATUS_OK;
    const std::vector<float> masses = read_back<float>(g.bpe_window_mass);
    std::vector<int32_t> ids;
    // The chunks are joined in list order so that the ids line up with the window masses, entry
    // for entry.
    for (const ggml_tensor* chunk : g.bpe_ids) {
        const std::vector<int32_t> part = read_back<int32_t>(chunk);
        ids.insert(ids.end(), part.begin(), part.end());
    }
    if (!granite_nar_bpe_hypothesis(ids, masses, hp.bpe_blank_id, hypothesis)) {
        engine_log(kLogError, "%s: BPE head emitted %zu window ids but %zu window masses", kRunPrefix, ids.size(),
                   masses.size());
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    return AURALIS_STATUS_OK;
}

std::vector<int32_t> positions(int32_t count) {
    std::vector<int32_t> p(static_cast<size_t>(count));
    std::iota(p.begin(), p.end(), 0);
    return p;
}

// Logits, when the graph has them, are reduced to tokens on the host. Otherwise the device has
// already picked the best ids, and its chunks are joined in slot order before they are collapsed.
void read_tokens(const GraniteNarTextGraph& g, const GraniteNarHparams& hp, std::vector<int32_t>& tokens) {
    if (g.text_logits != nullptr) {
        const std::vector<float> logits = read_back<float>(g.text_logits);
        granite_nar_slot_argmax(logits.data(), hp.dec_vocab_size, g.n_slots, hp.dec_eos_id, tokens);
        return;
    }
    std::vector<int32_t> best;
    for (const ggml_tensor* chunk : g.argmax_chunks) {
        const std::vector<int32_t> part = read_back<int32_t>(chunk);
        best.insert(best.end(), part.begin(), part.end());
    }
    granite_nar_collapse(best, hp.dec_eos_id, tokens);
}

}  // namespace

// Must follow the allocation: before it the tensors have no buffer, and upload would skip them
// without a word.
void granite_nar_upload_encoder_inputs(const GraniteNarSession& session, const GraniteNarModel& model,
                                       const GraniteNarEncoderGraph& g) {
    const GraniteNarHparams& hp = model.hparams;
    upload(g.mel_in, session.features);
    upload(g.pos_rows, granite_pos_rows(hp.context_size, hp.max_pos_emb));
    upload(g.last_block_mask, block_masks(g, hp.context_size));
    upload_zeros(g.zero_pad);
}

auralis_status granite_nar_encode(GraniteNarSession& session, const GraniteNarModel& model,
                                  std::vector<int32_t>& hypothesis) {
    if (!new_compute_ctx(&session, kEncoderContextBytes)) return out_of_memory("compute context allocation failed");
    const GraniteNarEncoderGraph g =
        granite_nar_encoder_graph(session.compute_ctx, model.weights, model.hparams, session.stacked_frames);
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, model, g.graph, "encoder graph allocation failed"); s) return s;
    granite_nar_upload_encoder_inputs(session, model, g);
    if (auto s = compute_graph(&session, g.graph, kRunPrefix, "encoder compute", &session.encode_us); s) return s;
    dump_encoder(g);
    // Both this copy and the hypothesis are taken now, since the projector's allocation resets the
    // scheduler that holds the encoder's tensors.
    session.encoder_out = read_back<float>(g.cat_out);
    return read_hypothesis(g, model.hparams, hypothesis);
}

int32_t granite_nar_audio_embeddings(const GraniteNarHparams& hp, int32_t stacked_frames) {
    if (stacked_frames < 1) return 0;
    // Rounds up to whole windows. With windows of 15 frames, a rate of 5 and 3 queries per window,
    // 32 frames make 3 windows and 9 queries, but 32 / 5 = 6 caps the result at 6; 4 frames give
    // 0.
    const int64_t windows = (int64_t{stacked_frames} + hp.prj_block_size - 1) / hp.prj_block_size;
    return int32_t(std::min<int64_t>(windows * hp.queries_per_window(), stacked_frames / hp.prj_downsample_rate));
}

auralis_status granite_nar_project(GraniteNarSession& session, const GraniteNarModel& model) {
    const GraniteNarHparams& hp = model.hparams;
    OwnedContext ctx = metadata_context(kProjectorContextBytes);
    if (ctx == nullptr) return out_of_memory("projector compute context allocation failed");
    const GraniteNarProjectorGraph g =
        granite_nar_projector_graph(ctx.get(), model.weights, hp, session.stacked_frames);
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, model, g.graph, "projector graph allocation failed"); s) return s;
    upload(g.enc_in, session.encoder_out);
    upload_zeros(g.t_pad_zero);
    // The null timer leaves the projector's time out of encode_us and decode_us.
    if (auto s = compute_graph(&session, g.graph, kRunPrefix, "projector compute", nullptr); s) return s;
    if (dump_enabled()) {
        dump_tensor("proj.qformer.out", g.qformer_out, "projector");
        dump_tensor("proj.out", g.out, "projector");
    }
    session.n_audio = granite_nar_audio_embeddings(hp, session.stacked_frames);
    // The rows are in window order, so the ones cut off are the last, whose frame runs reach into
    // the padding. For 32 frames at a rate of 5, the 6 rows kept pool frames 0 to 29, and row 6
    // would already mix in padding.
    const std::vector<float> all = read_back<float>(g.out);
    session.audio_embeddings.assign(all.begin(),
                                    all.begin() + std::ptrdiff_t(size_t(session.n_audio) * size_t(hp.prj_llm_dim)));
    return AURALIS_STATUS_OK;
}

// Relies on granite_nar_project having set n_audio and audio_embeddings for this same clip, as the
// graph is sized by the one and filled from the other.
auralis_status granite_nar_refine(GraniteNarSession& session, const GraniteNarModel& model,
                                  const std::vector<int32_t>& slots, std::vector<int32_t>& tokens) {
    const GraniteNarHparams& hp = model.hparams;
    OwnedContext ctx = metadata_context(kTextContextBytes);
    if (ctx == nullptr) return out_of_memory("decoder compute context allocation failed");
    const GraniteNarTextGraph g = granite_nar_decoder_graph(ctx.get(), model.weights, hp, session.n_audio,
                                                            int32_t(slots.size()), session.flash, dump_enabled());
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, model, g.graph, "decoder graph allocation failed"); s) return s;
    upload(g.audio_in, session.audio_embeddings);
    upload(g.text_ids, slots);
    upload(g.positions, positions(g.n_tokens));
    if (auto s = compute_graph(&session, g.graph, kRunPrefix, "decoder compute", &session.decode_us); s) return s;
    if (dump_enabled()) {
        dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
        dump_tensor("dec.text_logits", g.text_logits, "decoder");
    }
    read_tokens(g, hp, tokens);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::granite_nar
