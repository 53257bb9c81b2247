/*
 * Runs one clip through two graphs in sequence, the encoder and then the adaptor. Each pass takes
 * a fresh compute context, builds its graph, allocates it, uploads the inputs, computes, and
 * copies the result to host memory. The encoder's rows travel to the adaptor through
 * session.encoder_out, so the order is fixed and a session can serve only one clip at a time.
 */
#include "arch/funasr_nano/funasr_nano_encode.h"

#include <ggml-backend.h>

#include "arch/funasr_nano/funasr_nano_encoder.h"
#include "arch/funasr_nano/funasr_nano_passes.h"
#include "base/dump.h"
#include "blocks/sanm/sinusoid_positions.h"
#include "runtime/compute_pass.h"

namespace auralis::funasr_nano {

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kEncoderContextBytes = 32 * kMiB;
constexpr size_t kAdaptorContextBytes = 8 * kMiB;

auralis_status run_encoder(FunAsrNanoSession& session, const FunAsrNanoModel& model, const std::vector<float>& features,
                           int32_t T_lfr, int64_t& encode_us) {
    // Replaces the session's previous compute context, so tensors of an earlier graph must not be
    // used after this.
    if (auto s = fresh_compute_context(&session, kRunPrefix, kEncoderContextBytes); s) return s;
    const EncoderGraph g = funasr_nano_encoder_graph(session.compute_ctx, model.weights, model.hparams, T_lfr);
    if (g.graph == nullptr || g.output == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_on_session(session, model, g.graph, kEncoderSite,
                                     "funasr_nano run: encoder graph allocation failed — out of memory.");
        s) {
        return s;
    }
    // Uploading has to wait for the allocation, since the input tensors have no storage before it.
    // The byte count comes from the tensor, so features must hold at least d_input × T_lfr floats.
    ggml_backend_tensor_set(g.features, features.data(), 0, ggml_nbytes(g.features));
    sinusoid_positions(session.positions, model.hparams.encoder.d_input, T_lfr);
    ggml_backend_tensor_set(g.positions, session.positions.data(), 0, ggml_nbytes(g.positions));
    int64_t elapsed = 0;
    if (auto s = compute_on_session(session, g.graph, "encoder", &elapsed); s) return s;
    // Added rather than assigned, so the total grows over both passes and over all clips of a
    // batch. Graph building and uploads are not included.
    encode_us += elapsed;
    dump_sanm_encoder(g.stages);
    // The copy must be made before run_adaptor renews the context that holds this output.
    read_rows(g.output, session.encoder_out);
    return AURALIS_STATUS_OK;
}

void dump_adaptor(const AdaptorGraph& g) {
    if (!dump_enabled()) return;
    dump_tensor("adaptor.linear1.out", g.linear1, "adaptor.linear1");
    dump_tensor("adaptor.linear2.out", g.linear2, "adaptor.linear2");
    // Stays null when the adaptor has no transformer blocks.
    if (g.block0 != nullptr) dump_tensor("adaptor.blocks.0.out", g.block0, "adaptor.blocks.0");
    dump_tensor("adaptor.out", g.output, "adaptor.out");
}

auralis_status run_adaptor(FunAsrNanoSession& session, const FunAsrNanoModel& model, int32_t T_lfr,
                           std::vector<float>& audio, int64_t& encode_us) {
    if (auto s = fresh_compute_context(&session, kRunPrefix, kAdaptorContextBytes); s) return s;
    const AdaptorGraph g = funasr_nano_adaptor_graph(session.compute_ctx, model.weights, model.hparams, T_lfr);
    if (g.graph == nullptr || g.input == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_on_session(session, model, g.graph, kAdaptorSite,
                                     "funasr_nano run: adaptor graph allocation failed — out of memory.");
        s) {
        return s;
    }
    // Reads encoder_dim × T_lfr floats, so the encoder's output width must equal the adaptor's
    // encoder_dim.
    ggml_backend_tensor_set(g.input, session.encoder_out.data(), 0, ggml_nbytes(g.input));
    int64_t elapsed = 0;
    if (auto s = compute_on_session(session, g.graph, "adaptor", &elapsed); s) return s;
    encode_us += elapsed;
    dump_adaptor(g);
    read_rows(g.output, audio);
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status funasr_nano_encode(FunAsrNanoSession& session, const FunAsrNanoModel& model,
                                  const std::vector<float>& features, int32_t T_lfr, std::vector<float>& audio,
                                  int32_t& T_audio, int64_t& encode_us) {
    if (T_lfr < 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = run_encoder(session, model, features, T_lfr, encode_us); s) return s;
    if (auto s = run_adaptor(session, model, T_lfr, audio, encode_us); s) return s;
    T_audio = funasr_nano_audio_tokens(T_lfr, model.hparams.adaptor.use_low_frame_rate);
    // The adaptor yields T_lfr rows, and shrinking the vector keeps the first T_audio of them.
    // With the low frame rate, 17 rows give (17 - 1) / 8 + 1 = 3, so rows 0 to 2 remain.
    audio.resize(size_t(T_audio) * size_t(model.hparams.adaptor.llm_dim));
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::funasr_nano
