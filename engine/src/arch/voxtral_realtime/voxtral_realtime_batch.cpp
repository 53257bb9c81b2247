/*
 * Transcribes n clips through shared graphs: samples are padded and turned into features, encoded
 * to embeddings, run through a common prefill and then stepped together until no clip is live.
 * BatchClips carries the state between these stages. A clip keeps its index throughout; one that
 * drops out only has its active flag cleared, so tensors of batch size n stay aligned. Encoder,
 * prefill and step each take a fresh context, build their graph in it, allocate, upload, compute
 * and read back, in that order. A failing graph ends the whole call, while an unusable clip only
 * ends with its own status.
 */
#include "arch/voxtral_realtime/voxtral_realtime_batch.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "arch/voxtral_realtime/voxtral_realtime_chunked_encoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_passes.h"
#include "arch/voxtral_realtime/voxtral_realtime_run.h"
#include "arch/voxtral_realtime/voxtral_realtime_time.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "runtime/batch_runners.h"
#include "runtime/clip_refusals.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

using namespace voxtral_realtime;

// Sizes handed to fresh_context before each kind of graph is built in session.compute_ctx.
constexpr size_t kEncoderBytes = size_t{64} << 20;
constexpr size_t kPrefillBytes = size_t{64} << 20;
constexpr size_t kStepBytes = size_t{32} << 20;
constexpr int32_t kSchedulerNodes = 16384;
constexpr int32_t kFirstBatchSlots = 1024;
constexpr const char* kBatchPrefix = "voxtral_realtime run_batch";
constexpr GraphLabel kEncoderGraphs{kBatchPrefix, "encoder"};

// 7 after "<prefix>: <what> graph allocation failed — out of memory."
auralis_status allocate(Session& session, ggml_cgraph* graph, const char* what) {
    // Encoder, prefill and step graphs all pass through the same scheduler, so the previous
    // graph's allocation has to be dropped before the next one is made.
    ggml_backend_sched_reset(session.sched);
    if (sched_alloc_logged(session.sched, graph, kLogPrefix, 0, -1)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s graph allocation failed — out of memory.", kBatchPrefix, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// 8 after "<prefix>: <what> compute failed".
auralis_status compute(Session& session, ggml_cgraph* graph, const char* what) {
    if (ggml_backend_sched_graph_compute(session.sched, graph) == GGML_STATUS_SUCCESS) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s compute failed", kBatchPrefix, what);
    return AURALIS_STATUS_BACKEND_ERROR;
}

// The features of every clip's padded signal.
ClipFeatures batch_features(const Session& session, const Model& model, const float* const* samples,
                            const int32_t* counts, int32_t n, BatchClips& clips) {
    // Owns the padded signals that `pointers` refers to, so it has to outlive the clip_features
    // call. It is sized up front and its elements are only assigned in place.
    std::vector<std::vector<float>> padded(static_cast<size_t>(n));
    std::vector<const float*> pointers(size_t(n), nullptr);
    std::vector<int32_t> lengths(size_t(n), 0);
    const int32_t spt = samples_per_token(model.hparams);
    for (int32_t i = 0; i < n; ++i) {
        // A skipped clip keeps a null pointer and length 0 rather than being removed, so the
        // features come back under the same indices as the clips.
        if (samples[i] == nullptr || counts[i] <= 0) continue;
        padded[size_t(i)] = padded_signal(samples[i], counts[i], spt, kOfflineDelay);
        pointers[size_t(i)] = padded[size_t(i)].data();
        lengths[size_t(i)] = int32_t(padded[size_t(i)].size());
    }
    ClipFeatures f = clip_features(*model.frontend, pointers.data(), lengths.data(), n, session.n_threads);
    // From here on `active` follows what the front end reports as live; the initial value of 1 is
    // overwritten for each clip.
    for (int32_t i = 0; i < n; ++i) clips.active[size_t(i)] = f.live[size_t(i)];
    return f;
}

// Gives 0 when no clip is active, which run_batched relies on to stop before it builds a graph.
int32_t longest_active(const std::vector<int32_t>& values, const BatchClips& clips) {
    int32_t longest = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (clips.active[i] != 0) longest = std::max(longest, values[i]);
    }
    return longest;
}

// Turns each clip's band-major features into the frame-major layout of mel_in. With 100 frames per
// clip in the tensor and 128 bands, clip 1, frame 2, band 3 lands at (1 * 100 + 2) * 128 + 3 =
// 13059; if that clip has 80 frames of its own, the value is read from 3 * 80 + 2 = 242.
void upload_batched_mel(const EncoderBatchedGraph& g, const ClipFeatures& f, const std::vector<uint8_t>& together,
                        int32_t mels, int32_t window) {
    const size_t frames = size_t(g.mel_in->ne[1]);
    // The zeros remain as padding behind shorter clips and as the whole input of clips that are
    // not in `together`.
    std::vector<float> mel(size_t(ggml_nelements(g.mel_in)), 0.0f);
    for (size_t c = 0; c < f.mel.size(); ++c) {
        if (together[c] == 0) continue;
        const size_t own = size_t(f.frames[c]);
        for (size_t t = 0; t < own && t < frames; ++t) {
            for (size_t b = 0; b < size_t(mels); ++b) mel[(c * frames + t) * size_t(mels) + b] = f.mel[c][b * own + t];
        }
    }
    // Positions and mask have no batch dimension: they depend on T_enc and the window alone, so
    // one copy serves clips of different lengths.
    std::vector<int32_t> positions(static_cast<size_t>(g.T_enc));
    for (int32_t i = 0; i < g.T_enc; ++i) positions[size_t(i)] = i;
    const std::vector<ggml_fp16_t> mask = encoder_mask(g.T_enc, window);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
}

// Takes a clip's first n_proj or fewer embeddings of `rows`; a clip without
// an audio token leaves the batch.
void keep_embeddings(const Model& model, int32_t c, int32_t frames, const float* rows, int32_t n_proj,
                     BatchClips& clips) {
    // Counted from the clip's own frames, because in a batched graph the later rows stem from zero
    // padding. If a clip has 30 tokens and the graph yields 50 for the longest one, 30 rows are
    // kept.
    const int32_t own = encoder_frames(frames) / model.hparams.projector.downsample_factor;
    if (own <= 0) {
        // The status is left alone, so the clip reports whatever it held before, by default the
        // invalid-argument value set in the constructor.
        clips.active[size_t(c)] = 0;
        return;
    }
    const size_t hidden = size_t(model.hparams.decoder.hidden_size);
    // The minimum keeps the copy within `rows` when the encoder delivered fewer rows than the
    // frame count suggests.
    clips.n_audio[size_t(c)] = std::min(own, n_proj);
    clips.embeddings[size_t(c)].assign(rows, rows + size_t(clips.n_audio[size_t(c)]) * hidden);
}

// The batched encoder into the embeddings of the active clips marked in
// `together`, over the longest of them.
auralis_status encode_together(Session& session, const Model& model, const ClipFeatures& f,
                               const std::vector<uint8_t>& together, BatchClips& clips) {
    // The graph is as wide as the full batch, not just the marked clips, so output block c belongs
    // to clip c without an index map.
    const int32_t n = int32_t(clips.active.size());
    int32_t frames = 0;
    for (size_t c = 0; c < together.size(); ++c) {
        if (together[c] != 0) frames = std::max(frames, f.frames[c]);
    }
    // No clip is marked, for example because each one was encoded alone, so there is nothing to
    // build.
    if (frames == 0) return AURALIS_STATUS_OK;
    if (auto s = fresh_context(session, kEncoderBytes); s) return s;
    const EncoderBatchedGraph g =
        encoder_graph_batched(session.compute_ctx, model.weights, model.hparams, frames, n, session.flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, "encoder"); s) return s;
    upload_batched_mel(g, f, together, model.hparams.encoder.num_mel_bins, model.hparams.encoder.sliding_window);
    default_thread_count(session.sched, session.n_threads);
    if (auto s = compute(session, g.graph, "encoder"); s) return s;
    std::vector<float> out(size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    // The stride between clips uses the graph's n_proj, that of the longest clip, even where a
    // clip keeps fewer rows.
    const size_t per_clip = size_t(model.hparams.decoder.hidden_size) * size_t(g.n_proj);
    for (int32_t c = 0; c < n; ++c) {
        if (together[size_t(c)] == 0) continue;
        keep_embeddings(model, c, f.frames[size_t(c)], out.data() + size_t(c) * per_clip, g.n_proj, clips);
    }
    return AURALIS_STATUS_OK;
}

// A clip past the whole-clip encoder on its own, chunk by chunk; one the
// model cannot encode that way leaves the batch with 17.
auralis_status encode_alone(Session& session, const Model& model, const ClipFeatures& f, int32_t c, BatchClips& clips) {
    MelFrames mel;
    mel.values = f.mel[size_t(c)].data();
    mel.frames = mel.usable = f.frames[size_t(c)];
    const std::string clip = refused_input(c);
    std::vector<float> rows;
    const auralis_status s = encode_long_clip(session, model, mel, kEncoderGraphs, clip.c_str(), rows);
    // Only this status concerns a single clip. It is stored for that clip and turned into success
    // so the others go on; any other failure is returned and ends the batch.
    if (s == AURALIS_STATUS_INPUT_TOO_LONG) {
        clips.active[size_t(c)] = 0;
        clips.status[size_t(c)] = s;
        return AURALIS_STATUS_OK;
    }
    if (s != AURALIS_STATUS_OK) return s;
    const int32_t n_proj = int32_t(rows.size() / size_t(model.hparams.decoder.hidden_size));
    keep_embeddings(model, c, f.frames[size_t(c)], rows.data(), n_proj, clips);
    return AURALIS_STATUS_OK;
}

// Every active clip's embeddings: the clips the whole-clip encoder takes in
// one batched graph, each longer one chunk by chunk.
auralis_status encode_batch(Session& session, const Model& model, const ClipFeatures& f, BatchClips& clips) {
    // A working copy: clearing a mark here takes a clip out of the shared graph without making it
    // inactive. The mark is cleared before encode_alone runs, so a clip refused there cannot slip
    // back into the batched encoder.
    std::vector<uint8_t> together = clips.active;
    for (int32_t c = 0; c < int32_t(together.size()); ++c) {
        if (together[size_t(c)] == 0 || !past_whole_clip_encoder(session, f.frames[size_t(c)])) continue;
        together[size_t(c)] = 0;
        if (auto s = encode_alone(session, model, f, c, clips); s) return s;
    }
    return encode_together(session, model, f, together, clips);
}

// Clips too short for the prompt leave with 1.
void drop_clips_within_prompt(int32_t prompt, BatchClips& clips) {
    for (size_t c = 0; c < clips.active.size(); ++c) {
        // A clip needs at least one token beyond the prompt. With a prompt of 39 positions, 39
        // audio tokens are dropped and 40 stay. This also guarantees that upload_batched_prefill
        // can copy a full prompt's worth of embeddings from each active clip.
        if (clips.n_audio[c] <= prompt) clips.active[c] = 0;
    }
}

// Doubles from 1024 until longest + 1 positions fit, so batches of similar length can share a
// cache: 1023 gives 1024, while 1024 and 1500 both give 2048. A positive max_position_embeddings
// caps the result, which may then be smaller than `longest`. The 64-bit type keeps the doubling
// from overflowing.
int32_t batch_slots(const Model& model, int32_t longest) {
    int64_t slots = kFirstBatchSlots;
    while (slots < int64_t{longest} + 1) slots *= 2;
    const int32_t cap = model.hparams.decoder.max_position_embeddings;
    if (cap > 0 && cap < slots) slots = cap;
    return int32_t(slots);
}

// The batched cache for n clips of `slots` positions, kept while it was made
// for n clips and holds enough.
auralis_status prepare_batch_cache(Session& session, const Model& model, int32_t n, int32_t slots) {
    LmBatchedKv& kv = session.batch_kv;
    // The clip count must match exactly, while spare positions are fine: a cache of 2048 positions
    // serves a request for 1024 but not the other way round.
    if (kv.cache.k == nullptr || kv.sequences != n || kv.positions < slots) {
        kv_cache_free(kv.cache);
        const DecoderHparams& d = model.hparams.decoder;
        if (!kv_init_batched(kv.cache, model.devices.primary, slots, d.n_kv_heads, d.head_dim, d.n_layers, n,
                             lm_kv_element_type(session.kv_type))) {
            // Resets the whole record, so the old sequence and position counts do not remain
            // beside a cache that could not be made.
            kv = LmBatchedKv{};
            engine_log(kLogError, "%s: batched KV cache allocation failed — out of memory.", kBatchPrefix);
            return AURALIS_STATUS_OUT_OF_MEMORY;
        }
        kv.sequences = n;
        kv.positions = slots;
        engine_log(kLogDebug, "%s: batched KV cache made for %d sequences of %d positions", kBatchPrefix, n, slots);
    }
    // Runs for a reused cache as well, so a new batch starts without the keys and values of the
    // previous one.
    ggml_backend_buffer_clear(kv.cache.buffer, 0);
    return AURALIS_STATUS_OK;
}

// Fills the prefill inputs for all n clips, inactive ones included; those get the prompt ids with
// zero audio. For T = 3 and two clips, `rows` is 0 1 2 0 1 2, the cache slots within each clip's
// own sequence, and `last` is 2 2.
void upload_batched_prefill(const PrefillBatchedGraph& g, const Model& model, const BatchClips& clips) {
    const int32_t T = g.T, n = g.n_batch;
    const size_t hidden = size_t(model.hparams.decoder.hidden_size);
    const std::vector<int32_t> prompt = pad_prompt(model, kOfflineDelay);
    std::vector<int32_t> ids, last(size_t(n), T - 1), positions(static_cast<size_t>(T));
    std::vector<int64_t> rows;
    std::vector<float> dense(hidden * size_t(T) * size_t(n), 0.0f);
    for (int32_t c = 0; c < n; ++c) {
        ids.insert(ids.end(), prompt.begin(), prompt.end());
        for (int32_t t = 0; t < T; ++t) rows.push_back(t);
        if (clips.active[size_t(c)] == 0) continue;
        const std::vector<float>& e = clips.embeddings[size_t(c)];
        // Copies exactly T embeddings, which an active clip is sure to have once
        // drop_clips_within_prompt has run. The rest of its embeddings are fed one at a time by
        // the step loop.
        std::copy(e.begin(), e.begin() + std::ptrdiff_t(hidden * size_t(T)),
                  dense.begin() + std::ptrdiff_t(hidden * size_t(T) * size_t(c)));
    }
    for (int32_t t = 0; t < T; ++t) positions[size_t(t)] = t;
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    build_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, ggml_nbytes(g.audio_dense));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, ggml_nbytes(g.last_idx));
}

// Runs the pad prompt through the decoder for all clips at once. It writes into session.batch_kv,
// so prepare_batch_cache has to come first, and it leaves each clip's first predicted token and
// the position where stepping begins.
auralis_status prefill_batch(Session& session, const Model& model, BatchClips& clips) {
    const int32_t n = int32_t(clips.active.size());
    const int32_t P = int32_t(pad_prompt(model, kOfflineDelay).size());
    if (auto s = fresh_context(session, kPrefillBytes); s) return s;
    const PrefillBatchedGraph g =
        prefill_graph_batched(session.compute_ctx, model.weights, model.hparams, session.batch_kv.cache,
                              session.ada.scale_all, P, n, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, "prefill"); s) return s;
    upload_batched_prefill(g, model, clips);
    default_thread_count(session.sched, session.n_threads);
    if (auto s = compute(session, g.graph, "prefill"); s) return s;
    std::vector<int32_t> first(static_cast<size_t>(n));
    ggml_backend_tensor_get(g.argmax, first.data(), 0, ggml_nbytes(g.argmax));
    for (size_t c = 0; c < size_t(n); ++c) {
        // Set for inactive clips too, since the step graph has a column for them and needs a valid
        // id and slot there.
        clips.last[c] = first[c];
        clips.position[c] = P;
        if (clips.active[c] != 0) clips.output[c].assign(1, first[c]);
    }
    return AURALIS_STATUS_OK;
}

// The order matters: the cache must exist before the prefill fills it, and the prefill results
// must be read back before the context is renewed for the step graph, which then continues on the
// same cache.
auralis_status decode_batch(Session& session, const Model& model, int32_t longest, BatchClips& clips) {
    const int32_t n = int32_t(clips.active.size());
    const int32_t slots = batch_slots(model, longest);
    if (auto s = prepare_batch_cache(session, model, n, slots); s) return s;
    if (auto s = prefill_batch(session, model, clips); s) return s;
    if (auto s = fresh_context(session, kStepBytes); s) return s;
    const StepBatchedGraph g =
        step_graph_batched(session.compute_ctx, model.weights, model.hparams, session.batch_kv.cache,
                           session.ada.scale_all, std::min(longest, slots), n, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, "step"); s) return s;
    default_thread_count(session.sched, session.n_threads);
    return batched_step_loop(session, g, model.eos_id, model.hparams.decoder.hidden_size, clips);
}

void publish(Session& session, const Model& model, const int32_t* counts, const BatchClips& clips,
             const BatchedClipTimings& timings) {
    // The lower bound of 1 protects the division below from a sample rate of zero.
    const int64_t sr = std::max(model.hparams.frontend.sample_rate, 1);
    finish_batched_clips(session, clips.active, clips.status, {}, timings,
                         [&](int32_t c, auralis_batch_result& record) {
                             const std::vector<int32_t>& ids = clips.output[size_t(c)];
                             record.text = tokens_to_text(model, ids);
                             record.raw_text = model.vocabulary.decode(ids.data(), int64_t(ids.size()));
                             auralis_segment segment;
                             segment.text = record.text;
                             // Uses the caller's sample count, not the padded length: 48000
                             // samples at 16000 Hz end at 3000 ms. The product is taken in 64 bits
                             // because it would exceed 32 bits from about 2.1 million samples on.
                             segment.end_ms = int64_t{counts[c]} * 1000 / sr;
                             record.segments.push_back(segment);
                             record.timestamps = AURALIS_TIMESTAMPS_NONE;
                             record.valid = true;
                         });
}

auralis_status run_batched(Session& session, const Model& model, const float* const* samples, const int32_t* counts,
                           int32_t n) {
    BatchClips clips(n);
    // A clip too long for the model is refused from its count, as its own
    // run refuses it, before the front end reads it.
    const std::vector<const float*> kept = clips_within_limits(
        samples, counts, n,
        [&](int32_t clip, int32_t n_samples) {
            return check_clip_length(session, model, n_samples, kOfflineDelay, kBatchPrefix, clip);
        },
        clips.status);
    BatchedClipTimings timings;
    const ClipFeatures f = batch_features(session, model, kept.data(), counts, n, clips);
    timings.frontend_us = f.elapsed_us;
    const int32_t frames = longest_active(f.frames, clips);
    // encoder_graph_batched refuses 4 frames or fewer, so the call ends here with one status per
    // clip and still returns OK. This covers the case of no active clip, where `frames` is 0.
    if (frames <= 4) return push_status_results(session, clips);
    if (session_scheduler(&session, model.devices.backends, kSchedulerNodes, kLogPrefix) != AURALIS_STATUS_OK) {
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_start = ggml_time_us();
    if (auto s = encode_batch(session, model, f, clips); s) return s;
    timings.encode_us = ggml_time_us() - encode_start;
    // Has to precede decode_batch, because both decoder graphs take session.ada.scale_all as an
    // input.
    if (auto s = ada_scale(session, model, kOfflineDelay); s) return s;
    const int32_t P = int32_t(pad_prompt(model, kOfflineDelay).size());
    drop_clips_within_prompt(P, clips);
    const int32_t longest = longest_active(clips.n_audio, clips);
    // After the drop each active clip has more than P tokens, so this holds only when no clip is
    // left and `longest` is 0.
    if (longest <= P) return push_status_results(session, clips);
    const int64_t decode_start = ggml_time_us();
    if (auto s = decode_batch(session, model, longest, clips); s) return s;
    timings.decode_us = ggml_time_us() - decode_start;
    publish(session, model, counts, clips, timings);
    return AURALIS_STATUS_OK;
}

// The mask slots of a clip's row from `from` to `to`, both included.
void open_slots(std::vector<ggml_fp16_t>& mask, int32_t clip, int32_t n_kv, int32_t from, int32_t to) {
    // Mask values are added to the attention scores, so 0 opens a slot and negative infinity
    // closes it. Clip 2 with n_kv = 100 has slot 5 at index 205. The bound on n_kv keeps a write
    // from running into the next clip's row.
    for (int32_t s = from; s <= to && s < n_kv; ++s)
        mask[size_t(clip) * size_t(n_kv) + size_t(s)] = ggml_fp32_to_fp16(0.0f);
}

}  // namespace

namespace voxtral_realtime {

// Each status starts as invalid argument, so a clip that leaves the batch without a more specific
// reason still reports a failure.
BatchClips::BatchClips(int32_t n)
    : active(size_t(n), 1),
      status(size_t(n), AURALIS_STATUS_INVALID_ARGUMENT),
      embeddings(size_t(n)),
      n_audio(size_t(n), 0),
      last(size_t(n), 0),
      position(size_t(n), 0),
      output(size_t(n)) {}

auralis_status run_batch_sequential(auralis_session* session, const float* const* clips, const int32_t* counts,
                                    int32_t n, const auralis_run_params* params) {
    return run_batch_list(session, clips, counts, n, [&](const float* samples, int32_t count) {
        return voxtral_realtime_run(session, samples, count, params);
    });
}

auralis_status push_status_results(auralis_session& session, const BatchClips& clips) {
    session.batch_results.clear();
    for (int32_t status : clips.status) {
        auralis_batch_result record;
        record.status = status;
        session.batch_results.push_back(std::move(record));
    }
    return AURALIS_STATUS_OK;
}

// Live clips advance in lockstep, one token per step. With a prompt of 39 and 42 audio tokens,
// steps run at positions 39, 40 and 41, adding up to three tokens to the one from the prefill. A
// finished clip keeps its column, but its results are ignored.
auralis_status batched_step_loop(Session& session, const StepBatchedGraph& g, int32_t eos_id, int32_t hidden,
                                 BatchClips& clips) {
    const int32_t n = g.n_batch, n_kv = g.n_kv;
    const size_t count = static_cast<size_t>(n);
    std::vector<int32_t> ids(count), positions(count), argmax(count);
    std::vector<int64_t> rows(count);
    std::vector<float> audio(size_t(n) * size_t(hidden));
    std::vector<ggml_fp16_t> mask(size_t(n) * size_t(n_kv), ggml_fp32_to_fp16(-INFINITY));
    // Starts as done, so inactive clips never keep the loop alive; only active ones are set from
    // their real state.
    std::vector<uint8_t> done(size_t(n), 1);
    for (int32_t c = 0; c < n; ++c) {
        if (clips.active[size_t(c)] == 0) continue;
        done[size_t(c)] = clips.last[size_t(c)] == eos_id || clips.position[size_t(c)] >= clips.n_audio[size_t(c)];
        // Opens the prompt's slots and the one at `position`, which the first step writes itself
        // and must be able to attend to.
        open_slots(mask, c, n_kv, 0, clips.position[size_t(c)]);
    }
    bool live = std::find(done.begin(), done.end(), uint8_t{0}) != done.end();
    while (live) {
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        for (int32_t c = 0; c < n; ++c) {
            const size_t i = size_t(c);
            ids[i] = clips.last[i];
            // Position and cache slot are the same number; they are held twice because the graph
            // takes one as I32 and the other as I64.
            positions[i] = clips.position[i];
            rows[i] = clips.position[i];
            float* row = audio.data() + i * size_t(hidden);
            std::fill(row, row + hidden, 0.0f);
            if (clips.active[i] != 0 && !clips.embeddings[i].empty()) {
                // The clamp matters for a finished clip whose position has reached n_audio: with
                // 40 tokens, position 40 reads row 39 instead of running past the end. For a live
                // clip it changes nothing.
                const int32_t at = std::max(std::min(clips.position[i], clips.n_audio[i] - 1), 0);
                const float* from = clips.embeddings[i].data() + size_t(at) * size_t(hidden);
                std::copy(from, from + hidden, row);
            }
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
        ggml_backend_tensor_set(g.position, positions.data(), 0, ggml_nbytes(g.position));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        if (auto s = compute(session, g.graph, "step"); s) return s;
        ggml_backend_tensor_get(g.argmax, argmax.data(), 0, ggml_nbytes(g.argmax));
        live = false;
        for (int32_t c = 0; c < n; ++c) {
            const size_t i = size_t(c);
            if (clips.active[i] == 0 || done[i] != 0) continue;
            clips.last[i] = argmax[i];
            // Advances before the end-of-stream test, so the position counts each slot written,
            // including the step that produced the end token, which is not added to the output.
            const int32_t next = ++clips.position[i];
            if (argmax[i] == eos_id) {
                done[i] = 1;
                continue;
            }
            clips.output[i].push_back(argmax[i]);
            if (next < clips.n_audio[i]) {
                // Opens just the slot the next step will write; the earlier ones stay open from
                // previous steps.
                open_slots(mask, c, n_kv, next, next);
                live = true;
            } else {
                done[i] = 1;
            }
        }
    }
    return AURALIS_STATUS_OK;
}

}  // namespace voxtral_realtime

auralis_status voxtral_realtime_run_batch(auralis_session* base, const float* const* clips, const int32_t* counts,
                                          int32_t n, const auralis_run_params* params) {
    if (base == nullptr || base->model == nullptr || clips == nullptr || counts == nullptr || n <= 0) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& session = *static_cast<Session*>(base);
    const auto& model = *static_cast<const Model*>(base->model);
    if (model.devices.backends.empty() || model.frontend == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Must come before dump_enabled is asked below.
    dump_init();
    // The batched decoder builders refuse to work without flash attention, so that case has to be
    // diverted here rather than fail later.
    if (!session.flash_dec || dump_enabled() || n == 1) return run_batch_sequential(base, clips, counts, n, params);
    return run_batched(session, model, clips, counts, n);
}

}  // namespace auralis
