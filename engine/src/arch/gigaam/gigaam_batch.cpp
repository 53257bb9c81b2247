/*
 * Transcribes several clips, sharing one encoder pass where possible. gigaam_run_batch computes
 * features on worker threads and passes them to gigaam_encode_batch, which packs them to a common
 * width, runs the graph and decodes each clip from session.states. The per-clip lengths serve
 * twice: they mask padding in the encoder and limit the states each decode reads. They must
 * therefore follow the same rounding as the encoder's own time reduction.
 */
#include "arch/gigaam/gigaam_batch.h"

#include <algorithm>

#include "arch/gigaam/gigaam_decode.h"
#include "arch/gigaam/gigaam_encode.h"
#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_windows.h"
#include "base/dump.h"
#include "base/threads.h"
#include "runtime/batch_inputs.h"
#include "runtime/batch_runners.h"
#include "runtime/compute_pass.h"

namespace auralis::gigaam {

namespace {

constexpr const char* kLogPrefix = "gigaam run_batch";
constexpr int32_t kDefaultThreads = 8;

// Rounds up at each stage: 101 frames become 51 after one and 26 after two.
int32_t halved(int32_t frames, int32_t stages) {
    for (int32_t i = 0; i < stages; ++i) frames = (frames + 1) / 2;
    return frames;
}

struct BatchFeatures {
    std::vector<std::vector<float>> features;  // per clip: n_mels × frames
    std::vector<int32_t> frames;
    int64_t frontend_us = 0;
};

// Every clip's features, the clips spread over workers and each clip's front
// end over its share of the threads; false when a clip is missing or gives
// no frame.
bool compute_features(const GigaamSession& session, const GigaamModel& model, const float* const* clips,
                      const int32_t* counts, int32_t n_clips, BatchFeatures& f) {
    // Threads are divided between clips first: 8 threads and 3 clips give 3 workers with 2 threads
    // each, while 20 clips give 8 workers with 1 each.
    const int32_t threads = session.n_threads >= 1 ? session.n_threads : cpu_thread_budget(kDefaultThreads);
    const int32_t workers = std::max(1, std::min(threads, n_clips));
    const int32_t per_clip = std::max(1, threads / workers);
    // Both lists get their full size before the workers start, so each worker writes only its own
    // slots and needs no lock.
    f.features.assign(size_t(n_clips), {});
    f.frames.assign(size_t(n_clips), 0);
    const int64_t start = ggml_time_us();
    const bool all = parallel_run(n_clips, workers, [&](int32_t i) {
        if (clips[i] == nullptr || counts[i] <= 0) return false;
        int32_t frames = 0;
        const auralis_status s = gigaam_mel(model.mel, clips[i], counts[i], f.features[size_t(i)], frames, per_clip);
        f.frames[size_t(i)] = frames;
        return s == AURALIS_STATUS_OK && frames >= 1;
    });
    f.frontend_us = ggml_time_us() - start;
    return all;
}

void upload_masks(const GigaamEncoderGraph& g, const std::vector<int32_t>& frames, std::vector<int32_t>& lengths) {
    const int32_t width = int32_t(g.encoded->ne[1]), clips = int32_t(frames.size());
    // Two halvings take mel frames to encoder frames, capped at the graph's width. Clips of 400
    // and 301 frames at width 100 get lengths 100 and 76.
    for (int32_t i = 0; i < clips; ++i) lengths[size_t(i)] = std::min(width, halved(frames[size_t(i)], 2));
    upload_additive_mask(g.attn_pad_mask, lengths, width, clips);
    upload_binary_mask(g.conv_pad_mask, lengths, width, clips);
    // These masks apply at widths inside the downsampling, so they start from the mel frames and
    // not from the final lengths.
    gigaam_stage_masks(g.mask_s1, 1, frames);
    gigaam_stage_masks(g.mask_s2, 2, frames);
}

}  // namespace

void gigaam_stage_masks(ggml_tensor* mask, int32_t stages, std::span<const int32_t> mel_frames) {
    if (mask == nullptr) return;
    std::vector<int32_t> lengths;
    for (int32_t frames : mel_frames) lengths.push_back(halved(frames, stages));
    upload_binary_mask(mask, lengths, int32_t(mask->ne[0]), int32_t(lengths.size()));
}

auralis_status gigaam_encode_batch(GigaamSession& session, const GigaamModel& model,
                                   const std::vector<std::vector<float>>& features, const std::vector<int32_t>& frames,
                                   int64_t frontend_us) {
    const int32_t clips = int32_t(frames.size());
    // Needs at least one clip, since the maximum of an empty range has no element to read.
    const int32_t longest = *std::max_element(frames.begin(), frames.end());
    const bool unequal = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f < longest; });
    pack_batch_features(session.features, features, frames, model.hparams.num_mels, longest);
    GigaamEncoderGraph g;
    if (auto s = gigaam_prepare_graph(session, model, longest, clips, unequal, g); s) return s;
    gigaam_upload_inputs(g, session.features);
    const int32_t width = int32_t(g.encoded->ne[1]), d_model = int32_t(g.encoded->ne[0]);
    // Full width is right as it stands when all clips are equally long; otherwise upload_masks
    // shortens the entries.
    std::vector<int32_t> lengths(size_t(clips), width);
    if (unequal) upload_masks(g, frames, lengths);
    if (auto s = compute_graph(&session, g.graph, kLogPrefix, "graph_compute", &session.encode_us); s) return s;
    session.last_output = g.encoded;
    gigaam_read_states(g, session.states);
    // Each clip's states start a full padded width after the previous one's: with width 100 and
    // d_model 768, clip index 2 begins at float 153,600. The decode reads only lengths[i] frames
    // of that block, so padding yields no tokens.
    return run_batch_strided(&session, clips, session.states.data(), int64_t(width) * d_model, session.encode_us,
                             frontend_us, [&](int32_t i, const float* states) {
                                 return gigaam_decode(session, model, states, lengths[size_t(i)], d_model, i);
                             });
}

auralis_status gigaam_run_batch(auralis_session* base, const float* const* clips, const int32_t* counts,
                                int32_t n_clips, const auralis_run_params* params) {
    if (clips == nullptr || counts == nullptr || n_clips <= 0 || !gigaam_session_ready(base)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& session = *static_cast<GigaamSession*>(base);
    const auto& model = *static_cast<const GigaamModel*>(base->model);
    dump_init();
    session.batch_results.clear();
    BatchFeatures f;
    if (compute_features(session, model, clips, counts, n_clips, f)) {
        const int32_t longest = *std::max_element(f.frames.begin(), f.frames.end());
        // The rounded-up quarter equals two halvings, so 301 mel frames give 76. An empty window
        // list means a single pass suffices, and testing the longest clip settles it for the
        // shorter ones.
        if (gigaam_windows((longest + 3) / 4).empty()) {
            session.frontend_us = f.frontend_us;
            return gigaam_encode_batch(session, model, f.features, f.frames, f.frontend_us);
        }
    }
    // The fallback starts again from the samples, so features already computed for the batch are
    // not reused.
    return run_batch_list(&session, clips, counts, n_clips, [&](const float* samples, int32_t n_samples) {
        return gigaam_run(&session, samples, n_samples, params);
    });
}

}  // namespace auralis::gigaam
