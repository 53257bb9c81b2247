#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/qwen3_asr/qwen3_asr_batch_phases.h"
#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_subsample.h"
#include "base/log.h"
#include "base/threads.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::qwen3_asr {

namespace {

constexpr const char* kBatchPrefix = "qwen3_asr run_batch";
constexpr size_t kEncoderContextBytes = size_t{16} << 20;
constexpr int32_t kSchedulerNodes = 16384;
constexpr int32_t kEncoderSite = 1366;
constexpr double kPositionTimescale = 10000.0;

// The clips' chunk layouts; the clips without chunks stop being live.
// Returns the largest chunk count of the others.
int32_t lay_out_clips(const QwenAsrModel& model, const ClipFeatures& features, LmBatchedClips& clips,
                      std::vector<ChunkLayout>& layouts) {
    int32_t C = 0;
    layouts.assign(size_t(clips.size()), ChunkLayout{});
    for (int32_t i = 0; i < clips.size(); ++i) {
        const size_t c = size_t(i);
        clips.live[c] = features.live[c];
        if (clips.live[c] == 0) continue;
        layouts[c] = chunk_layout(features.frames[c], model.hparams);
        const ChunkLayout& l = layouts[c];
        if (l.n_chunks < 1) {
            clips.live[c] = 0;
            continue;
        }
        clips.n_audio[c] = l.valid_tokens;
        C = std::max(C, l.n_chunks);
    }
    return C;
}

// Every live clip's chunks at slots i * C onward; the rest stay zero.
std::vector<float> batch_chunks(const QwenAsrModel& model, const ClipFeatures& features, const LmBatchedClips& clips,
                                const std::vector<ChunkLayout>& layouts, int32_t C) {
    const int32_t mels = model.hparams.encoder.num_mel_bins;
    const size_t per_chunk = size_t(mels) * size_t(2 * model.hparams.encoder.n_window);
    std::vector<float> all(size_t(clips.size()) * size_t(C) * per_chunk, 0.0f);
    std::vector<float> one;
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (clips.live[c] == 0) continue;
        chunk_mel(features.mel[c].data(), mels, features.frames[c], layouts[c], one);
        std::memcpy(&all[c * size_t(C) * per_chunk], one.data(), one.size() * sizeof(float));
    }
    return all;
}

// Each clip's E rows see its own audio tokens only (at least one key).
template <class Value>
std::vector<Value> key_mask(const LmBatchedClips& clips, int32_t E, Value visible, Value hidden) {
    std::vector<Value> mask(size_t(E) * size_t(E) * size_t(clips.size()), hidden);
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        const int32_t M = clips.live[c] != 0 ? std::max(clips.n_audio[c], 1) : 1;
        for (int32_t row = 0; row < E; ++row) {
            Value* keys = &mask[(c * size_t(E) + size_t(row)) * size_t(E)];
            std::fill(keys, keys + M, visible);
        }
    }
    return mask;
}

void upload_mask(const EncoderBatchedGraph& g, const LmBatchedClips& clips) {
    if (g.mask->type == GGML_TYPE_F16) {
        const auto mask = key_mask(clips, g.E, ggml_fp32_to_fp16(0.0f), ggml_fp32_to_fp16(-INFINITY));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    } else {
        const auto mask = key_mask(clips, g.E, 0.0f, -INFINITY);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    }
}

auralis_status run_encoder(QwenAsrSession& session, const QwenAsrModel& model, const std::vector<float>& subsampled,
                           int32_t C, LmBatchedClips& clips, BatchTimings& timings) {
    const EncoderBatchedGraph g =
        encoder_graph_batched(session.compute_ctx, model.weights, model.hparams, C, clips.size(), session.flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kEncoderSite, -1)) {
        engine_log(kLogError, "%s: encoder graph allocation failed — out of memory.", kBatchPrefix);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const std::vector<float> positions =
        encoder_positions(model.hparams.encoder.d_model, g.chunk_tokens, kPositionTimescale);
    ggml_backend_tensor_set(g.subsample_out, subsampled.data(), 0, ggml_nbytes(g.subsample_out));
    ggml_backend_tensor_set(g.pos_emb, positions.data(), 0, ggml_nbytes(g.pos_emb));
    upload_mask(g, clips);
    default_thread_count(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
    timings.encoder += ggml_time_us() - start;
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "%s: encoder graph compute failed (%d)", kBatchPrefix, int(status));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    const size_t width = size_t(model.hparams.encoder.output_dim), per_clip = size_t(g.E) * width;
    std::vector<float> out(size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (clips.live[c] == 0) continue;
        const auto first = out.begin() + std::ptrdiff_t(c * per_clip);
        clips.audio[c].assign(first, first + std::ptrdiff_t(size_t(clips.n_audio[c]) * width));
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status encode_batch(QwenAsrSession& session, const QwenAsrModel& model, const float* const* samples,
                            const int32_t* counts, LmBatchedClips& clips, BatchTimings& timings) {
    const int64_t start = ggml_time_us();
    const ClipFeatures features = clip_features(*model.frontend, samples, counts, clips.size(), session.n_threads);
    timings.mel += features.elapsed_us;
    std::vector<ChunkLayout> layouts;
    const int32_t C = lay_out_clips(model, features, clips, layouts);
    if (C == 0) return AURALIS_STATUS_OK;
    if (auto s = fresh_compute_context(&session, kBatchPrefix, kEncoderContextBytes); s) return s;
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerNodes, kBatchPrefix); s) return s;
    const int64_t subsampling = ggml_time_us();
    std::vector<float> subsampled;
    const auralis_status s =
        subsample_all(session, model, batch_chunks(model, features, clips, layouts, C), clips.size() * C, subsampled);
    timings.encoder += ggml_time_us() - subsampling;
    if (s != AURALIS_STATUS_OK) return s;
    const auralis_status encoded = run_encoder(session, model, subsampled, C, clips, timings);
    timings.encode_pass = ggml_time_us() - start;
    return encoded;
}

}  // namespace auralis::qwen3_asr
