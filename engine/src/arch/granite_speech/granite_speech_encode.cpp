/*
 * Takes a clip's stacked frames to audio embeddings in two separate graph runs, encoder first and
 * projector second. Each run follows the same order: new compute context, graph, allocation, input
 * upload, computation, then read-back into a host vector. The encoder output travels between the
 * two as that vector, so the projector does not depend on the encoder's context or graph.
 * encode_one chains both, while run_encoder and run_projector can also be called singly, and both
 * add their compute time to the same running total.
 */
#include "arch/granite_speech/granite_speech_encode.h"

#include <ggml-backend.h>

#include <initializer_list>

#include "arch/granite_speech/granite_speech_encoder.h"
#include "arch/granite_speech/granite_speech_graph_alloc.h"
#include "arch/granite_speech/granite_speech_projector.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/granite_conformer/granite_attention_inputs.h"
#include "runtime/compute_pass.h"

namespace auralis::granite {

namespace {

constexpr size_t kEncoderContextBytes = size_t(32) << 20;
constexpr size_t kProjectorContextBytes = size_t(16) << 20;
template <class T>
void upload(ggml_tensor* tensor, const std::vector<T>& values) {
    // The byte count comes from the tensor, not the vector, so the vector must hold at least that
    // many bytes or the copy reads past its end. That is why the callers compare sizes before they
    // upload features or encoder values.
    ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

void zero(ggml_tensor* tensor) {
    // A null tensor means the graph needed no padding, which is the case for the encoder when the
    // frames fill its blocks exactly.
    if (tensor != nullptr) upload(tensor, std::vector<float>(size_t(ggml_nelements(tensor)), 0.0f));
}

// The last block's key mask in place; every other block's matrix stays zero.
std::vector<float> block_masks(int32_t context, const EncoderGraph& g) {
    const size_t per_block = size_t(context) * size_t(context);
    std::vector<float> masks(per_block * size_t(g.n_blocks), 0.0f);
    // A full last block needs no mask, so its matrix stays zero like the others. With a context of
    // 200 and 450 frames there are 3 blocks and 50 valid frames in the last, so its 40000 values
    // go to the end of the 120000, from index 80000.
    if (g.last_block_valid > 0 && g.last_block_valid < context) {
        const std::vector<float> last = granite_last_block_mask(context, g.last_block_valid);
        std::copy(last.begin(), last.end(), masks.end() - std::ptrdiff_t(per_block));
    }
    return masks;
}

void dump_encoder(const EncoderGraph& g) {
    if (!dump_enabled()) return;
    for (const ggml_tensor* tap : {g.input_linear_out, g.first_block_out, g.mid_block_out, g.last_block_out, g.out}) {
        if (tap != nullptr) dump_tensor(ggml_get_name(tap), tap, "encoder");
    }
}

void dump_projector(const ProjectorGraph& g) {
    if (!dump_enabled()) return;
    dump_tensor("proj.qformer.out", g.qformer_out, "projector");
    dump_tensor("proj.out", g.out, "projector");
}

void read_back(ggml_tensor* tensor, std::vector<float>& out) {
    out.resize(size_t(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, out.data(), 0, ggml_nbytes(tensor));
}

}  // namespace

auralis_status run_encoder(GraniteSession& session, const GraniteModel& model, const std::vector<float>& features,
                           int32_t frames, const char* op, std::vector<float>& out, int64_t& encode_us) {
    const EncoderHparams& e = model.hparams.encoder;
    // The graph's input is sized from frames and input_dim, so a feature vector of another length
    // is refused here, before any context is made.
    if (frames < 1 || features.size() != size_t(frames) * size_t(e.input_dim)) {
        engine_log(kLogError, "%s: %zu feature values for %d frames of %d", op, features.size(), frames, e.input_dim);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!new_compute_ctx(&session, kEncoderContextBytes)) {
        engine_log(kLogError, "%s: compute context allocation failed — out of memory.", op);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g = granite_encoder_graph(session.compute_ctx, model.weights, model.hparams, frames);
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph_on_session(session, model, g.graph, op, "encoder"); s) return s;
    // Uploads have to come after allocation, since the input tensors have no backend memory until
    // then, and before the computation, which reads them.
    upload(g.mel_in, features);
    upload(g.pos_rows, granite_pos_rows(e.context_size, e.max_pos_emb));
    upload(g.last_block_mask, block_masks(e.context_size, g));
    zero(g.zero_pad);
    // The time is taken in a local and added after success, so a failed computation leaves the
    // caller's total unchanged.
    int64_t elapsed = 0;
    if (auto s = compute_graph(&session, g.graph, op, "encoder graph compute", &elapsed); s) return s;
    encode_us += elapsed;
    dump_encoder(g);
    // The values are copied to host memory while this graph's tensors are still allocated, because
    // the projector's run sets up its own context and graph on the same session.
    read_back(g.out, out);
    return AURALIS_STATUS_OK;
}

auralis_status run_projector(GraniteSession& session, const GraniteModel& model, const std::vector<float>& encoded,
                             int32_t frames, const char* op, std::vector<float>& embeddings, int32_t& n_audio,
                             int64_t& encode_us) {
    if (!new_compute_ctx(&session, kProjectorContextBytes)) {
        engine_log(kLogError, "%s: projector compute context allocation failed — out of memory.", op);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const ProjectorGraph g = granite_projector_graph(session.compute_ctx, model.weights, model.hparams, frames);
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // The expected size is known only once the graph exists, so this check follows the build, but
    // it still precedes the upload that relies on it.
    if (encoded.size() != size_t(ggml_nelements(g.enc_in))) {
        engine_log(kLogError, "%s: %zu encoder values for a projector input of %lld", op, encoded.size(),
                   (long long)ggml_nelements(g.enc_in));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = allocate_graph_on_session(session, model, g.graph, op, "projector"); s) return s;
    upload(g.enc_in, encoded);
    zero(g.enc_pad);
    int64_t elapsed = 0;
    if (auto s = compute_graph(&session, g.graph, op, "projector graph compute", &elapsed); s) return s;
    encode_us += elapsed;
    // The number of audio rows is decided by the projector graph, and the decoder later reserves
    // that many slots in the prompt.
    n_audio = g.n_audio;
    dump_projector(g);
    read_back(g.out, embeddings);
    return AURALIS_STATUS_OK;
}

auralis_status encode_one(GraniteSession& session, const GraniteModel& model, const std::vector<float>& features,
                          int32_t frames, std::vector<float>& embeddings, int32_t& n_audio, int64_t& encode_us) {
    constexpr const char* kOp = "granite encode_one";
    if (frames < 1) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    std::vector<float> encoded;
    if (auto s = run_encoder(session, model, features, frames, kOp, encoded, encode_us); s) return s;
    return run_projector(session, model, encoded, frames, kOp, embeddings, n_audio, encode_us);
}

}  // namespace auralis::granite
