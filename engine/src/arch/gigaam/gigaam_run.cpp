/*
 * Takes one clip through front end, encoder and decoder, with features and encoder states kept in
 * the session's buffers. gigaam_windows picks the path: an empty list means one pass over the
 * whole clip, otherwise each window is encoded with its context and only its own frames are
 * stitched together. Both paths end with one run of consecutive rows in session.states, so
 * decoding is the same call. An abort is checked before the front end and before each window.
 */
#include "arch/gigaam/gigaam_run.h"

#include <algorithm>
#include <vector>

#include "arch/gigaam/gigaam_decode.h"
#include "arch/gigaam/gigaam_encode.h"
#include "arch/gigaam/gigaam_model.h"
#include "arch/gigaam/gigaam_windows.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

namespace auralis::gigaam {

namespace {

// Mel frames per encoder frame.
constexpr int32_t kSubsampling = 4;

void dump_host(const char* name, const std::vector<float>& values, int64_t outer, int64_t inner, const char* stage) {
    if (!dump_enabled()) return;
    const int64_t dims[2] = {outer, inner};
    dump_host_f32(name, values.data(), outer * inner, dims, 2, stage);
}

// Columns [first, first + count) of every band of band-major features.
void copy_columns(const std::vector<float>& features, int32_t n_mels, int32_t n_frames, int32_t first, int32_t count,
                  std::vector<float>& out) {
    // The output has its own stride of `count`. With 1000 frames and first = 400, band 2 is read
    // from index 2400 and written from 2 * count.
    out.resize(size_t(n_mels) * size_t(count));
    for (int32_t m = 0; m < n_mels; ++m) {
        const auto from = features.begin() + std::ptrdiff_t(size_t(m) * size_t(n_frames) + size_t(first));
        std::copy(from, from + count, out.begin() + std::ptrdiff_t(size_t(m) * size_t(count)));
    }
}

// Encodes the session's features window by window into session.states
// (encoder_frames × d_model): each window's context frames are computed and
// dropped. Stores the time of all windows as the encode time.
auralis_status encode_windows(GigaamSession& session, const GigaamModel& model, int32_t n_frames,
                              int32_t encoder_frames, const std::vector<GigaamWindow>& windows, int32_t& d_model) {
    const int64_t start = ggml_time_us();
    std::vector<float> stitched;
    for (size_t i = 0; i < windows.size(); ++i) {
        const GigaamWindow& w = windows[i];
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        const int32_t first = kSubsampling * w.context_lo;
        // Window bounds count encoder frames, four mel frames each, but the last group may be
        // short. 1002 mel frames give 251 encoder frames; a last context starting at 200 has first
        // = 800 and count = 202, where 4 * 51 would read past the band's end.
        const int32_t count =
            w.context_hi == encoder_frames ? n_frames - first : kSubsampling * (w.context_hi - w.context_lo);
        copy_columns(session.features, model.hparams.num_mels, n_frames, first, count, session.window_features);
        int32_t frames = 0, width = 0;
        if (auto s =
                gigaam_encode(session, model, session.window_features, count, false, session.states, frames, width);
            s) {
            return s;
        }
        // The copy below finds rows by their offset in the context, so any other frame count would
        // misplace them or read beyond the states.
        if (frames != w.context_hi - w.context_lo) {
            engine_log(kLogError, "gigaam: window %d produced %d frames, expected %d", int32_t(i), frames,
                       w.context_hi - w.context_lo);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        // The state width is known only after the first encode, so the full-length buffer is sized
        // here.
        if (i == 0) {
            d_model = width;
            stitched.assign(size_t(encoder_frames) * size_t(width), 0.0f);
        }
        // With context_lo = 90, lo = 100 and hi = 200, the first 10 rows are skipped and the next
        // 100 go to rows 100 to 199 of the whole clip.
        const auto kept = session.states.begin() + std::ptrdiff_t(size_t(w.lo - w.context_lo) * size_t(width));
        std::copy(kept, kept + std::ptrdiff_t(size_t(w.hi - w.lo) * size_t(width)),
                  stitched.begin() + std::ptrdiff_t(size_t(w.lo) * size_t(width)));
    }
    session.encode_us = ggml_time_us() - start;
    // Each encode reuses session.states as its output, so the stitched rows are gathered apart and
    // moved in after the last window.
    session.states = std::move(stitched);
    return AURALIS_STATUS_OK;
}

}  // namespace

// The model is cast without a type check, so the session must be one of this architecture.
bool gigaam_session_ready(const auralis_session* session) {
    return session != nullptr && session->model != nullptr &&
           !static_cast<const GigaamModel*>(session->model)->devices.backends.empty();
}

auralis_status gigaam_run(auralis_session* base, const float* samples, int32_t n_samples,
                          const auralis_run_params* /*params*/) {
    // Comes before the casts because the lines below dereference both the session and its model.
    if (!gigaam_session_ready(base) || samples == nullptr || n_samples <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<GigaamSession*>(base);
    const auto& model = *static_cast<const GigaamModel*>(base->model);
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    const int64_t start = ggml_time_us();
    int32_t n_frames = 0;
    const auralis_status mel = gigaam_mel(model.mel, samples, n_samples, session.features, n_frames, session.n_threads);
    session.frontend_us = ggml_time_us() - start;
    // Null samples were rejected above, so a failure here means a clip shorter than one window, as
    // the message says.
    if (mel != AURALIS_STATUS_OK) {
        engine_log(kLogError,
                   "gigaam run: the clip's %d samples are fewer than one %d-sample frame; pass a longer clip",
                   n_samples, model.mel.win_length);
        return mel;
    }
    dump_host("frontend.mel.out", session.features, model.mel.n_mels, n_frames, "frontend.mel");
    if (n_frames <= 0) return AURALIS_STATUS_GGUF_LOAD_ERROR;

    // Rounds up, so a partial last group still yields a frame: 5 mel frames give 2.
    const int32_t encoder_frames = (n_frames + kSubsampling - 1) / kSubsampling;
    const std::vector<GigaamWindow> windows = gigaam_windows(encoder_frames);
    // The windowed path always stitches encoder_frames rows, so `frames` starts at that count; the
    // single pass passes it to the encoder to be set.
    int32_t frames = encoder_frames, d_model = 0;
    if (windows.empty()) {
        if (auto s = gigaam_encode(session, model, session.features, n_frames, true, session.states, frames, d_model);
            s) {
            return s;
        }
        if (model.hparams.head_kind == GigaamHeadKind::kRnnt) {
            dump_host("rnnt.encoded", session.states, frames, d_model, "decoder.rnnt.encoded");
        }
    } else if (auto s = encode_windows(session, model, n_frames, encoder_frames, windows, d_model); s) {
        return s;
    }
    return gigaam_decode(session, model, session.states.data(), frames, d_model, -1);
}

}  // namespace auralis::gigaam
