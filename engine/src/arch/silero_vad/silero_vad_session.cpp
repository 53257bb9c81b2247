/*
 * Turns PCM frames into speech probabilities in two stages: a ggml graph computes the input side
 * of the LSTM gates for a whole block at once, then lstm_decode walks the frames in order on the
 * host. silero_vad_process drives both, block by block. The graph and its tensor pointers stay in
 * the session and are reused while the block size does not change. A stream must begin with
 * silero_vad_reset_state, which sizes the state that process checks for. While dumping is on,
 * finished blocks add their values to the session's dumps, which the next reset writes out.
 */
#include "arch/silero_vad/silero_vad_session.h"

#include <algorithm>
#include <new>

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/graph.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::silero_vad {

namespace {

// build_tensors makes 22 operations, which fit: 7 for the magnitudes, 1 reshape, 12 for the four
// layers and 2 for the gates. A larger graph needs this limit and the context size in
// silero_vad_build_encoder_graph raised together.
constexpr int32_t kGraphNodes = 64;

// These pointers refer to tensors inside the compute context, so they must be dropped whenever
// that context is replaced. A null graph is also what makes silero_vad_encode build a new one.
void clear_graph(Session& s) {
    s.graph = nullptr;
    s.fe_windows = s.fe_stft_mag = s.dec_gates_in = nullptr;
    for (ggml_tensor*& t : s.enc_out) t = nullptr;
    s.graph_frames = 0;
}

// The result borrows pointers into the model's host vectors, so it is valid only while the model
// lives and those vectors are not resized.
LstmWeights lstm_weights(const Model& m) {
    return {.hidden = m.hparams.lstm_hidden,
            .w_hh_t = m.host_w_hh.data(),
            .head_w = m.host_head_w.data(),
            .head_bias = m.head_bias};
}

// Builds the graph tensors in the session's fresh compute context.
void build_tensors(Session& s, const Model& m, int32_t n_graph) {
    const SileroHparams& h = m.hparams;
    const SileroWeights& w = m.weights;
    ggml_context* ctx = s.compute_ctx;
    const int64_t stft_frames = int64_t(n_graph) * h.steps[0];
    s.fe_windows = named_input(ctx, "fe.windows", h.n_fft, stft_frames, 1, 1);
    ggml_tensor* spectrum = ggml_mul_mat(ctx, w.stft_basis_padded, s.fe_windows);
    // Each spectrum column holds n_bins_padded real values followed by as many imaginary ones. The
    // second view therefore starts this many bytes in, and both views keep the full column stride
    // nb[1].
    const size_t half = size_t(h.n_bins_padded) * sizeof(float);
    ggml_tensor* re = ggml_view_2d(ctx, spectrum, h.n_bins_padded, stft_frames, spectrum->nb[1], 0);
    ggml_tensor* im = ggml_view_2d(ctx, spectrum, h.n_bins_padded, stft_frames, spectrum->nb[1], half);
    // The magnitude is sqrt(re² + im²), so a bin with re 3 and im 4 gives 5.
    s.fe_stft_mag = name_tensor(ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im))), "fe.stft_mag");
    dump_mark_output(s.fe_stft_mag);
    // Joins the STFT steps of one audio frame into a single column. Each layer below is then one
    // matrix product per frame, and frames in a block cannot influence each other.
    ggml_tensor* x = ggml_reshape_2d(ctx, s.fe_stft_mag, int64_t(h.steps[0]) * h.n_bins_padded, n_graph);
    for (int d = 0; d < 4; ++d) {
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w.enc_matrix[d], x), w.enc_bias[d]));
        char name[16];
        std::snprintf(name, sizeof(name), "enc.%d.out", d);
        s.enc_out[d] = name_tensor(x, name);
        dump_mark_output(x);
    }
    s.dec_gates_in = name_tensor(ggml_add(ctx, ggml_mul_mat(ctx, w.lstm_w_ih, x), w.lstm_bias), "dec.gates_in");
    // Marked as an output so that the allocator does not reuse its memory before silero_vad_encode
    // reads it back.
    ggml_set_output(s.dec_gates_in);
}

// Drops the padding bins, which append_tensor_rows would keep. With 3 bins padded to 4, row 1 is
// taken from values 4 to 6 and value 7 is skipped.
void append_stft_rows(Session& s, const SileroHparams& h, int32_t n) {
    std::vector<float> all;
    const size_t rows = size_t(n) * size_t(h.steps[0]), padded = size_t(h.n_bins_padded);
    all.resize(rows * padded);
    ggml_backend_tensor_get(s.fe_stft_mag, all.data(), 0, all.size() * sizeof(float));
    for (size_t r = 0; r < rows; ++r) {
        s.dumps.stft_mag.insert(s.dumps.stft_mag.end(), all.begin() + ptrdiff_t(r * padded),
                                all.begin() + ptrdiff_t(r * padded + size_t(h.n_bins)));
    }
}

}  // namespace

// Forgets the graph at the end of a run, so the next encode rebuilds it even for the same frame
// count.
void Session::on_run_end() { clear_graph(*this); }

auralis_vad_session* silero_vad_create_session() { return new (std::nothrow) Session(); }

// Returns 0 for a null model or one of another architecture; the ops comparison is what makes the
// cast valid.
int32_t silero_vad_frame_samples(const auralis_model* model) {
    if (model == nullptr || model->ops != &silero_vad_ops) return 0;
    return static_cast<const Model*>(model)->hparams.frame_samples;
}

void silero_vad_reset_state(auralis_vad_session* base) {
    if (base == nullptr || base->model == nullptr) return;
    auto& s = *static_cast<Session*>(base);
    const SileroHparams& h = static_cast<const Model*>(s.model)->hparams;
    // Must come before the state is cleared and resized, because it writes out the values gathered
    // for the stream that ends here.
    silero_vad_dump_state(&s, &h);
    s.lstm.h.assign(size_t(h.lstm_hidden), 0.0f);
    s.lstm.c.assign(size_t(h.lstm_hidden), 0.0f);
    s.lstm.gates.assign(4 * size_t(h.lstm_hidden), 0.0f);
    s.context.assign(size_t(h.context_samples), 0.0f);
    s.window.assign(size_t(h.padded_len), 0.0f);
}

void silero_vad_prepare_frames(Session* session, const SileroHparams* hparams, const float* pcm, int32_t n,
                               float* windows) {
    const SileroHparams& h = *hparams;
    float* w = session->window.data();
    const size_t context = size_t(h.context_samples), frame = size_t(h.frame_samples);
    const size_t window_len = size_t(h.window_len), fft = size_t(h.n_fft), hop = size_t(h.hop_length);
    for (int32_t f = 0; f < n; ++f) {
        std::copy_n(session->context.data(), context, w);
        std::copy_n(pcm + size_t(f) * frame, frame, w + context);
        // Mirrored about the last sample, which is not repeated.
        for (int32_t j = 0; j < h.reflect_pad; ++j) w[window_len + size_t(j)] = w[window_len - 2 - size_t(j)];
        // Windows are packed by frame, then by step. With 4 steps per frame, step 1 of frame 2
        // lands in slot 2 * 4 + 1 = 9, at offset 9 * n_fft.
        for (int32_t t = 0; t < h.steps[0]; ++t) {
            std::copy_n(w + size_t(t) * hop, fft, windows + (size_t(f) * size_t(h.steps[0]) + size_t(t)) * fft);
        }
        // The buffer holds the old context followed by the frame, so its last context_samples
        // values start at offset frame_samples. They become the context of the next frame, which
        // is why frames must be prepared in stream order.
        std::copy_n(w + frame, context, session->context.data());
    }
}

auralis_status silero_vad_build_encoder_graph(Session* session, const Model* model, int32_t n_graph) {
    Session& s = *session;
    clear_graph(s);
    // Room for tensor descriptors and the graph only; the scheduler allocates the tensor data.
    const size_t bytes = 64 * ggml_tensor_overhead() + ggml_graph_overhead_custom(kGraphNodes, false);
    if (!new_compute_ctx(&s, bytes)) return AURALIS_STATUS_OUT_OF_MEMORY;
    build_tensors(s, *model, n_graph);
    ggml_cgraph* graph = ggml_new_graph_custom(s.compute_ctx, kGraphNodes, false);
    ggml_build_forward_expand(graph, s.dec_gates_in);
    if (s.sched == nullptr &&
        session_scheduler(&s, model->devices.backends, kGraphNodes, kArchName) != AURALIS_STATUS_OK) {
        engine_log(kLogError, "%s: scheduler allocation failed", kArchName);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // The scheduler outlives single graphs, so the previous graph's allocation has to be released
    // before a new one is placed.
    ggml_backend_sched_reset(s.sched);
    if (!sched_alloc_logged(s.sched, graph, kArchName, 0, n_graph)) {
        engine_log(kLogError, "%s: graph allocation failed (%d frames)", kArchName, n_graph);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // Set only once everything has succeeded. After a failure the graph stays null and the next
    // encode tries again.
    s.graph = graph;
    s.graph_frames = n_graph;
    return AURALIS_STATUS_OK;
}

void append_tensor_rows(std::vector<float>& out, const ggml_tensor* tensor, int32_t n_graph, int32_t n) {
    // Frames are the outermost dimension, so the first n are one contiguous prefix. A tensor of
    // 512 values over 4 frames gives 512 / 4 * 1 = 128 values for n = 1.
    const size_t count = size_t(ggml_nelements(tensor)) / size_t(n_graph) * size_t(n);
    const size_t start = out.size();
    out.resize(start + count);
    ggml_backend_tensor_get(tensor, out.data() + start, 0, count * sizeof(float));
}

auralis_status silero_vad_encode(Session* session, const Model* model, const float* windows, int32_t n_graph, int32_t n,
                                 float* gates_in) {
    Session& s = *session;
    // A call with 600 frames runs blocks of 256, 256 and 88: the second reuses the first one's
    // graph, the third needs a new one.
    if (n_graph != s.graph_frames || s.compute_ctx == nullptr || s.graph == nullptr) {
        if (auto status = silero_vad_build_encoder_graph(&s, model, n_graph); status) return status;
    }
    // Graphs of fewer than 16 frames run on one thread.
    default_thread_count(s.sched, n_graph < 16 ? 1 : s.n_threads);
    // Copies the input for all n_graph frames, so `windows` must be that large even when only n of
    // them are real.
    ggml_backend_tensor_set(s.fe_windows, windows, 0, ggml_nbytes(s.fe_windows));
    const ggml_status computed = ggml_backend_sched_graph_compute(s.sched, s.graph);
    if (computed != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "%s: graph compute failed (%d)", kArchName, int(computed));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    const int64_t n_gates = 4 * int64_t(model->hparams.lstm_hidden);
    ggml_backend_tensor_get(s.dec_gates_in, gates_in, 0, size_t(n) * size_t(n_gates) * sizeof(float));
    if (dump_enabled()) {
        append_stft_rows(s, model->hparams, n);
        for (int d = 0; d < 4; ++d) append_tensor_rows(s.dumps.enc_out[d], s.enc_out[d], n_graph, n);
    }
    return AURALIS_STATUS_OK;
}

auralis_status silero_vad_process(auralis_vad_session* base, const float* pcm, int64_t n_frames, float* probs) {
    if (base == nullptr || base->model == nullptr || base->model->ops != &silero_vad_ops) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<Session*>(base);
    const auto& model = *static_cast<const Model*>(s.model);
    const SileroHparams& h = model.hparams;
    // A new session has empty vectors, so a size mismatch shows that reset_state has not run for
    // this model.
    if (s.lstm.h.size() != size_t(h.lstm_hidden) || s.context.size() != size_t(h.context_samples)) {
        engine_log(kLogError, "%s: process before reset_state; start the stream with reset_state first", kArchName);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (n_frames < 0 || (n_frames > 0 && (pcm == nullptr || probs == nullptr))) return AURALIS_STATUS_INVALID_ARGUMENT;
    dump_init();
    if (s.n_threads <= 0) s.n_threads = cpu_thread_budget(kDefaultThreadCap);
    const size_t n_gates = 4 * size_t(h.lstm_hidden);
    const LstmWeights weights = lstm_weights(model);
    for (int64_t off = 0; off < n_frames; off += kBlockFrames) {
        // Checked between blocks: on an abort, the probabilities and stream state of the finished
        // blocks stand.
        if (session_check_abort(&s)) return AURALIS_STATUS_ABORTED;
        const auto n = static_cast<int32_t>(std::min<int64_t>(n_frames - off, kBlockFrames));
        // Calls of 1 to 4 frames all ask for the 4-frame graph. The extra frames are zero windows,
        // and their results are not read.
        const int32_t n_graph = std::max(n, kMinGraphFrames);
        const int64_t start = ggml_time_us();
        s.windows.assign(size_t(n_graph) * size_t(h.steps[0]) * size_t(h.n_fft), 0.0f);
        s.gates_in.resize(size_t(n_graph) * n_gates);
        // A failed block must not leave the stream half-advanced: the
        // context goes back to where the block found it.
        const std::vector<float> block_context = s.context;
        silero_vad_prepare_frames(&s, &h, pcm + size_t(off) * size_t(h.frame_samples), n, s.windows.data());
        if (auto status = silero_vad_encode(&s, &model, s.windows.data(), n_graph, n, s.gates_in.data()); status) {
            // The LSTM has not run yet, so the context is the only carried state to put back.
            s.context = block_context;
            return status;
        }
        const int64_t encoded = ggml_time_us();
        const bool dumping = dump_enabled();
        const LstmTrace trace = dumping ? LstmTrace{&s.dumps.lstm_h, &s.dumps.lstm_c, &s.dumps.probs} : LstmTrace{};
        if (auto status = lstm_decode(weights, s.gates_in.data(), n, s.lstm, probs + off, trace); status) {
            s.context = block_context;
            return status;
        }
        const int64_t decoded = ggml_time_us();
        s.encode_us += encoded - start;
        s.decode_us += decoded - encoded;
        if (dumping) s.dumps.frames += uint64_t(n);
    }
    return AURALIS_STATUS_OK;
}

void silero_vad_dump_state(Session* session, const SileroHparams* hparams) {
    StreamDumps& d = session->dumps;
    const SileroHparams& h = *hparams;
    if (dump_enabled() && d.frames > 0) {
        const auto frames = static_cast<int64_t>(d.frames);
        const int64_t stft_dims[3] = {frames, h.steps[0], h.n_bins};
        dump_host_f32("fe.stft_mag", d.stft_mag.data(), int64_t(d.stft_mag.size()), stft_dims, 3, "encoder");
        for (int l = 0; l < 4; ++l) {
            char name[16];
            std::snprintf(name, sizeof(name), "enc.%d.out", l);
            const int64_t dims[3] = {frames, h.steps[l + 1], h.encoder_channels[l + 1]};
            dump_host_f32(name, d.enc_out[l].data(), int64_t(d.enc_out[l].size()), dims, 3, "encoder");
        }
        const int64_t state_dims[2] = {frames, h.lstm_hidden};
        dump_host_f32("dec.lstm_h", d.lstm_h.data(), int64_t(d.lstm_h.size()), state_dims, 2, "decoder");
        dump_host_f32("dec.lstm_c", d.lstm_c.data(), int64_t(d.lstm_c.size()), state_dims, 2, "decoder");
        dump_host_f32("vad.probs", d.probs.data(), int64_t(d.probs.size()), &frames, 1, "decoder");
    }
    // Cleared even when nothing was written, so that values of two streams never mix.
    d = StreamDumps{};
}

}  // namespace auralis::silero_vad
