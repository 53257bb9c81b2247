/*
 * Turns the clips' samples into audio embeddings with a single encoder pass. Each clip is padded
 * to whole windows, its features are computed and checked, and the windows of all usable clips are
 * laid end to end as (clip, window) pairs. The position in the pair list is the only link between
 * a slice of the graph's output and its clip, so the frames and the pairs must be built in the
 * same order. Clips that fall out on the way stay not live with zero windows and so add no pairs.
 */
#include <ggml-backend.h>

#include <algorithm>
#include <vector>

#include "arch/voxtral/voxtral_batch_phases.h"
#include "arch/voxtral/voxtral_encoder.h"
#include "arch/voxtral/voxtral_windows.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "runtime/compute_pass.h"

namespace auralis::voxtral {

namespace {

constexpr const char* kBatchEncoderPrefix = "voxtral run_batch";
constexpr size_t kEncoderContextBytes = size_t{64} << 20;

// Every present clip with zeros up to whole windows; the others stay empty.
std::vector<std::vector<float>> padded_clips(const Hparams& h, const float* const* pcm, const int32_t* n_samples,
                                             int32_t n) {
    std::vector<std::vector<float>> out(static_cast<size_t>(n));
    for (int32_t u = 0; u < n; ++u) {
        if (pcm[u] == nullptr || n_samples[u] < 1) continue;
        // If a window were 480000 samples, a clip of 500000 would get 2 windows, 960000 values, of
        // which the last 460000 stay zero.
        out[size_t(u)].assign(size_t(window_count(h, n_samples[u]) * window_samples(h)), 0.0f);
        std::copy(pcm[u], pcm[u] + n_samples[u], out[size_t(u)].begin());
    }
    return out;
}

// Marks the clips whose features cover their windows as live.
void take_features(const Hparams& h, const std::vector<std::vector<float>>& padded, const ClipFeatures& features,
                   BatchClips& clips) {
    const int64_t Fw = window_frames(h);
    for (size_t u = 0; u < padded.size(); ++u) {
        if (features.live[u] == 0 || features.frames[u] < 1) continue;
        // Exact, because padded_clips made the length a multiple of the window.
        const int32_t windows = int32_t(int64_t(padded[u].size()) / window_samples(h));
        const int64_t mels = int64_t(features.mel[u].size()) / features.frames[u];
        // Surplus frames are accepted but missing ones are not, since every window must be filled
        // completely. A clip refused here keeps the status it already had.
        if (mels != h.enc_num_mel_bins || features.frames[u] < windows * Fw) continue;
        clips.live[u] = 1;
        clips.windows[u] = windows;
    }
}

// Every (clip, window) pair's frames, pair after pair, and the pairs.
std::vector<float> pair_frames(const Hparams& h, const ClipFeatures& features, const BatchClips& clips,
                               std::vector<std::pair<int32_t, int32_t>>& pairs) {
    std::vector<float> frames;
    for (int32_t u = 0; u < clips.size(); ++u) {
        // A clip that is not live has 0 windows, so this loop passes over it without a separate
        // check.
        for (int32_t j = 0; j < clips.windows[size_t(u)]; ++j) {
            pairs.emplace_back(u, j);
            append_window_frames(features.mel[size_t(u)], features.frames[size_t(u)], h.enc_num_mel_bins,
                                 window_frames(h), j, frames);
        }
    }
    return frames;
}

auralis_status encode_pairs(VoxtralSession& session, const VoxtralModel& model, const std::vector<float>& frames,
                            const std::vector<std::pair<int32_t, int32_t>>& pairs, BatchClips& clips,
                            BatchTimings& timings) {
    const Hparams& h = model.hparams;
    if (auto s = fresh_compute_context(&session, kBatchEncoderPrefix, kEncoderContextBytes); s) return s;
    const EncoderBatchedGraph g = encoder_graph_batched(
        session.compute_ctx, model.weights, h, int32_t(window_frames(h)), int32_t(pairs.size()), session.flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph(&session, model.devices.backends, kSchedulerGraphNodes, g.graph, kBatchEncoderPrefix,
                                "encoder");
        s) {
        return s;
    }
    // The byte count comes from the tensor, so frames must hold all the frames of every pair, in
    // the graph's own layout.
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, ggml_nbytes(g.mel_in));
    if (auto s = compute_graph(&session, g.graph, kBatchEncoderPrefix, "encoder compute", &timings.encoder); s)
        return s;
    // The number of floats one window yields: its audio tokens times the decoder's hidden size.
    const size_t rows = size_t(audio_tokens_per_window(h)) * size_t(h.dec_hidden_size);
    std::vector<float> out(pairs.size() * rows);
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    for (size_t k = 0; k < pairs.size(); ++k) {
        std::vector<float>& audio = clips.audio[size_t(pairs[k].first)];
        // Sizes the clip's whole buffer at its first pair; later pairs of the same clip ask for
        // the same size and leave the earlier windows in place.
        audio.resize(size_t(clips.windows[size_t(pairs[k].first)]) * rows);
        // For clips 0 and 2 with 2 and 1 windows, the pairs are (0,0), (0,1) and (2,0). Output
        // slice 1 then lands at offset rows in clip 0, and slice 2 at the start of clip 2.
        std::copy_n(out.begin() + ptrdiff_t(k * rows), rows, audio.begin() + ptrdiff_t(size_t(pairs[k].second) * rows));
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status encode_batch(VoxtralSession& session, const VoxtralModel& model, const float* const* pcm,
                            const int32_t* n_samples, BatchClips& clips, BatchTimings& timings) {
    const Hparams& h = model.hparams;
    const std::vector<std::vector<float>> padded = padded_clips(h, pcm, n_samples, clips.size());
    std::vector<const float*> samples(padded.size(), nullptr);
    std::vector<int32_t> counts(padded.size(), 0);
    for (size_t u = 0; u < padded.size(); ++u) {
        // An absent clip keeps a null pointer and a count of 0, so the features stay indexed by
        // input clip.
        if (padded[u].empty()) continue;
        samples[u] = padded[u].data();
        counts[u] = int32_t(padded[u].size());
    }
    const ClipFeatures features =
        clip_features(*model.frontend, samples.data(), counts.data(), clips.size(), session.n_threads);
    timings.frontend = features.elapsed_us;
    take_features(h, padded, features, clips);
    std::vector<std::pair<int32_t, int32_t>> pairs;
    const std::vector<float> frames = pair_frames(h, features, clips, pairs);
    // Having no usable clip is not a failure: the caller goes on and reports each clip's status.
    if (pairs.empty()) return AURALIS_STATUS_OK;
    return encode_pairs(session, model, frames, pairs, clips, timings);
}

}  // namespace auralis::voxtral
