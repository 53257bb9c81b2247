/*
 * Takes one clip from mel features to audio embeddings in host memory, in two computations. The
 * first convolves the chunks down to tokens and leaves them in a host vector; the second uploads
 * that vector into the transformer graph and reads the result into session.enc_out. Both are sized
 * by one ChunkLayout, such as clip_layout fills, and session.mel must already hold layout.frames
 * frames per band. A non-zero status ends the run at once, so session.enc_out is not rewritten
 * unless every earlier step succeeded.
 */
#include "arch/qwen3_asr/qwen3_asr_clip_encoder.h"

#include <vector>

#include "arch/qwen3_asr/qwen3_asr_prompt.h"
#include "arch/qwen3_asr/qwen3_asr_subsample.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "family/audio_llm/lm_context.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::qwen3_asr {

namespace {

constexpr size_t kClipEncoderContextBytes = size_t{16} << 20;
constexpr int32_t kClipSchedulerNodes = 16384;
constexpr int32_t kClipEncoderSite = 770;
constexpr double kClipPositionTimescale = 10000.0;

// The last block is dumped under its tensor's own name because the index in that name depends on
// the layer count.
void dump_encoder(const EncoderGraph& g) {
    if (!dump_enabled()) return;
    dump_tensor("enc.subsample.out", g.subsample_out, "enc.subsample");
    dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
    dump_tensor("enc.block.0.out", g.block0, "enc.block.0");
    dump_tensor(ggml_get_name(g.block_last), g.block_last, "enc.block.last");
    dump_tensor("enc.ln_post.out", g.ln_post, "enc.ln_post");
    dump_tensor("enc.proj.out", g.out, "enc.proj");
}

// The subsample pass over the clip's chunks, its time counted as encoder time.
auralis_status subsample_clip(QwenAsrSession& session, const QwenAsrModel& model, const ChunkLayout& layout,
                              std::vector<float>& subsampled, RunTimings& timings) {
    const int64_t start = ggml_time_us();
    std::vector<float> chunks;
    chunk_mel(session.mel.data(), model.hparams.encoder.num_mel_bins, layout.frames, layout, chunks);
    const auralis_status s = subsample_all(session, model, chunks, layout.n_chunks, subsampled);
    timings.subsample = ggml_time_us() - start;
    return s;
}

// The order matters: the tensors have no memory to upload into until the scheduler has allocated
// the graph, and the reset drops the previous graph's allocation first.
auralis_status compute_encoder(QwenAsrSession& session, const QwenAsrModel& model, const EncoderGraph& g,
                               const std::vector<float>& subsampled, RunTimings& timings) {
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kClipEncoderSite, -1)) {
        engine_log(kLogError, "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // The table covers a single chunk. The graph repeats it over the chunks, so positions restart
    // at 0 in each one.
    const std::vector<float> positions =
        encoder_positions(model.hparams.encoder.d_model, g.layout.chunk_tokens, kClipPositionTimescale);
    // The copy length comes from the tensor, so `subsampled` must hold d_model * chunk_tokens *
    // n_chunks floats, the padded tokens of a short last chunk included.
    ggml_backend_tensor_set(g.subsample_out, subsampled.data(), 0, ggml_nbytes(g.subsample_out));
    ggml_backend_tensor_set(g.pos_emb, positions.data(), 0, ggml_nbytes(g.pos_emb));
    default_thread_count(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
    timings.enc_compute = ggml_time_us() - start;
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "qwen3_asr run: encoder graph compute failed (%d)", int(status));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status clip_layout(const QwenAsrModel& model, int32_t n_samples, int32_t n_ctx, int32_t hint, const char* op,
                           int32_t clip, ChunkLayout& layout) {
    // The frame count is worked out from the sample count alone, so a clip can be refused before
    // its features are computed.
    layout = chunk_layout(int32_t(model.frontend->output_frames(size_t(n_samples), 0)), model.hparams);
    // An empty clip also returns OK, so the caller has to look at n_chunks before encoding.
    if (layout.n_chunks < 1) return AURALIS_STATUS_OK;
    return lm_check_fits(n_ctx, layout.valid_tokens, kFixedPromptTokens + hint, op, clip);
}

auralis_status encode_clip(QwenAsrSession& session, const QwenAsrModel& model, const ChunkLayout& layout,
                           RunTimings& timings) {
    const int64_t start = ggml_time_us();
    if (auto s = fresh_compute_context(&session, kRunPrefix, kClipEncoderContextBytes); s) return s;
    if (auto s = session_scheduler(&session, model.devices.backends, kClipSchedulerNodes, kRunPrefix); s) return s;
    std::vector<float> subsampled;
    if (auto s = subsample_clip(session, model, layout, subsampled, timings); s) return s;
    const EncoderGraph g = encoder_graph(session.compute_ctx, model.weights, model.hparams, layout, session.flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const int64_t built = ggml_time_us();
    if (auto s = compute_encoder(session, model, g, subsampled, timings); s) return s;
    // Everything but the subsample pass and the graph compute counts as build time, allocation and
    // uploads included. If `built` comes 50 ms after `start` with 30 ms of subsampling, and
    // compute_encoder takes 105 ms with 100 ms of compute, this gives 50 - 30 + 5 = 25 ms.
    timings.enc_build = built - start - timings.subsample + (ggml_time_us() - built - timings.enc_compute);
    dump_encoder(g);
    // The clock restarts after the dumps, so their time falls into neither the build nor the
    // readback figure.
    const int64_t read = ggml_time_us();
    session.enc_out.resize(size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, session.enc_out.data(), 0, ggml_nbytes(g.out));
    timings.enc_d2h = ggml_time_us() - read;
    timings.enc_floats = int64_t(session.enc_out.size());
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::qwen3_asr
