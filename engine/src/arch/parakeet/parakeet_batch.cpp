/*
 * Runs several clips through one padded encoder graph and then decodes them one after another.
 * parakeet_run_batch checks the arguments, clears old results and computes the mel features in
 * parallel; parakeet_batch_encode packs them, builds and runs the graph, and hands each clip's
 * rows to the decoder. A clip that needs the long-form road, is missing or yields no features
 * sends the whole batch to run_one_by_one instead. The session carries the packed mel, the graph
 * context, the encoder output and the timings, so a session serves one batch at a time.
 */
#include "arch/parakeet/parakeet_batch.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "arch/parakeet/long_form_segmenter.h"
#include "arch/parakeet/parakeet_encoder.h"
#include "arch/parakeet/parakeet_longform.h"
#include "arch/parakeet/parakeet_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer/encoder_inputs.h"
#include "runtime/batch_inputs.h"
#include "runtime/batch_runners.h"
#include "runtime/compute_pass.h"
#include "runtime/records.h"

namespace auralis {

namespace {

constexpr const char* kBatchLogPrefix = "parakeet run_batch";

bool present(const float* clip, int32_t count) { return clip != nullptr && count > 0; }

// Checks what the whole batch depends on, testing session->model before it is read as a
// ParakeetModel. A null or empty single clip passes here; present() finds it later, so that it
// does not reject its neighbours.
bool arguments_ok(const auralis_session* session, const float* const* clips, const int32_t* counts, int32_t n_clips) {
    if (session == nullptr || clips == nullptr || counts == nullptr || n_clips <= 0 || session->model == nullptr) {
        return false;
    }
    const auto* model = static_cast<const ParakeetModel*>(session->model);
    return !model->devices.backends.empty() && model->frontend != nullptr;
}

// One long clip is enough to take the batch off the shared graph, whose length is set by the
// longest clip. Missing clips are skipped, as their counts mean nothing.
bool any_needs_longform(const ParakeetHparams& hp, const float* const* clips, const int32_t* counts, int32_t n_clips) {
    for (int32_t i = 0; i < n_clips; ++i) {
        if (present(clips[i], counts[i]) && needs_longform(hp, counts[i])) return true;
    }
    return false;
}

// Each clip alone, in order: a missing clip gets status 1 and an empty
// result, a clip for the long-form road the long-form run.
auralis_status run_one_by_one(ParakeetSession& session, const ParakeetModel& model, const float* const* clips,
                              const int32_t* counts, int32_t n_clips, const auralis_run_params& params) {
    return run_batch_list(&session, clips, counts, n_clips, [&](const float* samples, int32_t n_samples) {
        if (needs_longform(model.hparams, n_samples))
            return parakeet_longform(session, model, samples, n_samples, &params);
        return parakeet_run_utterance(session, model, samples, n_samples, params);
    });
}

// The mel features of every clip, computed in parallel on up to the
// session's thread count. False when a clip is missing or gives no frame.
bool compute_batch_features(const ParakeetSession& session, const ParakeetModel& model, const float* const* clips,
                            const int32_t* counts, int32_t n_clips, BatchFeatures& f) {
    const size_t n = size_t(n_clips);
    // The vectors get their full size before the threads start, so that each task writes to its
    // own index without a lock and nothing is reallocated under another task.
    f.mels.assign(n, {});
    f.frames.assign(n, 0);
    f.mel_counts.assign(n, 0);
    f.samples.assign(counts, counts + n);
    const int64_t start = ggml_time_us();
    const bool framed = parallel_run(n_clips, session.n_threads, [&](int32_t i) {
        const size_t c = size_t(i);
        if (!present(clips[i], counts[i])) return false;
        const auralis_status status =
            model.frontend->compute(clips[i], size_t(counts[i]), f.mels[c], f.mel_counts[c], f.frames[c], 0, 0);
        return status == AURALIS_STATUS_OK && f.frames[c] >= 1;
    });
    f.frontend_us = ggml_time_us() - start;
    if (!framed) return false;
    // Reached with at least one clip, since arguments_ok requires n_clips > 0; on an empty vector
    // max_element would return end(), which must not be read.
    f.max_frames = *std::max_element(f.frames.begin(), f.frames.end());
    f.max_mels = *std::max_element(f.mel_counts.begin(), f.mel_counts.end());
    return true;
}

// Without length masking, clips of 100 and 100 frames need no masks, while 100 and 80 do. With
// length masking they are needed even at equal frame counts, because the valid length then comes
// from the samples.
bool needs_padding(const ParakeetHparams& hp, const BatchFeatures& f) {
    return hp.length_masking != LengthMasking::kNone ||
           std::any_of(f.frames.begin(), f.frames.end(), [&](int32_t frames) { return frames != f.max_frames; });
}

// Each clip's lengths among T encoder frames; L0 is its hop count under
// length masking, else its mel frame count.
std::vector<ClipLengths> batch_clip_lengths(const ParakeetHparams& hp, const BatchFeatures& f, int64_t t) {
    std::vector<ClipLengths> clips;
    for (size_t i = 0; i < f.frames.size(); ++i) {
        // With a hop of 160, a clip of 16000 samples has 16000 / 160 = 100 hops; the division
        // drops an incomplete last hop.
        const int64_t l0 =
            hp.length_masking != LengthMasking::kNone ? f.samples[i] / hp.frontend.hop_length : f.frames[i];
        clips.push_back(clip_lengths(l0, hp.att_context_style == AttContextStyle::kChunkedLimited, f.frames[i], t));
    }
    return clips;
}

// With a prompt and dumping on: the unprompted encoder output of each clip,
// its valid frames only.
void dump_unprompted_output(const ParakeetEncoderGraph& parakeet, std::span<const int64_t> valid, int64_t t) {
    const EncoderGraph& g = parakeet.encoder;
    if (parakeet.enc_prompted == nullptr || g.enc_final == nullptr || !dump_enabled()) return;
    std::vector<float> final_rows(size_t(ggml_nelements(g.enc_final)));
    ggml_backend_tensor_get(g.enc_final, final_rows.data(), 0, final_rows.size() * sizeof(float));
    const int64_t d = g.enc_final->ne[0];
    for (size_t j = 0; j < valid.size(); ++j) {
        char name[64];
        std::snprintf(name, sizeof(name), "dec.enc_out.b%zu", j);
        const int64_t dims[2] = {valid[j], d};
        // Clips lie t * d values apart in the tensor whatever their valid length, so the offset
        // uses t while the count uses valid[j].
        dump_host_f32(name, final_rows.data() + j * size_t(t * d), valid[j] * d, dims, 2, "decoder.enc_out");
    }
}

}  // namespace

auralis_status parakeet_run_batch(auralis_session* session, const float* const* clips, const int32_t* counts,
                                  int32_t n_clips, const auralis_run_params* params) {
    if (!arguments_ok(session, clips, counts, n_clips)) return AURALIS_STATUS_INVALID_ARGUMENT;
    dump_init();
    auto& parakeet_session = *static_cast<ParakeetSession*>(session);
    const auto& model = *static_cast<const ParakeetModel*>(session->model);
    // A named local rather than a temporary, because run may refer to it until the function
    // returns.
    const auralis_run_params defaults = default_run_params();
    const auralis_run_params& run = params != nullptr ? *params : defaults;
    // Nothing of an earlier run or batch outlives a batch that fails early.
    reset_result(session);
    session->batch_results.clear();
    if (run.diarize == AURALIS_TOGGLE_ON && model.embeds_diarizer()) {
        engine_log(kLogWarning,
                   "parakeet: diarize=ON is not yet supported in auralis_run_batch; utterances are decoded "
                   "single-speaker (use auralis_run for multitalker)");
    }
    // Tested on the sample counts before the features are computed, so a batch that takes the
    // other road costs no batch frontend work.
    if (any_needs_longform(model.hparams, clips, counts, n_clips)) {
        return run_one_by_one(parakeet_session, model, clips, counts, n_clips, run);
    }
    BatchFeatures features;
    // The features of the clips that did succeed are discarded here, and the single runs start
    // again from the samples, which lets each clip end with its own status.
    if (!compute_batch_features(parakeet_session, model, clips, counts, n_clips, features)) {
        return run_one_by_one(parakeet_session, model, clips, counts, n_clips, run);
    }
    return parakeet_batch_encode(parakeet_session, model, features, run);
}

// The order of steps matters: the graph is built in a fresh context, then allocated, and then its
// inputs are uploaded, since a tensor has no memory to write to before allocation. After the
// computation the output is copied to the host, where the decoder reads it.
auralis_status parakeet_batch_encode(ParakeetSession& session, const ParakeetModel& model,
                                     const BatchFeatures& features, const auralis_run_params& params) {
    const ParakeetHparams& hp = model.hparams;
    const int32_t batch = static_cast<int32_t>(features.frames.size());
    const bool padding = needs_padding(hp, features);
    // Shorter clips are filled up to max_frames, which gives the graph one rectangular input.
    pack_batch_features(session.mel, features.mels, features.frames, features.max_mels, features.max_frames);
    if (auto s = fresh_parakeet_context(session, kBatchLogPrefix); s) return s;

    const ParakeetEncoderGraph parakeet =
        build_parakeet_encoder(session.compute_ctx, model.weights, hp, features.max_frames,
                               attention_element_type(session.kv_type), model.backend_name.c_str(), batch, padding);
    const EncoderGraph& g = parakeet.encoder;
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_parakeet_graph(session, model, g.graph, kBatchLogPrefix); s) return s;

    upload_values(g.mel_in, session.mel);
    // ggml puts the fastest-running dimension first, so ne[0] is the width of an encoder frame and
    // ne[1] the number of frames; frames therefore lie one after another in memory.
    const int32_t d = static_cast<int32_t>(g.output->ne[0]);
    const int32_t t = static_cast<int32_t>(g.output->ne[1]);
    if (d < 1 || t < 1) {
        engine_log(kLogError, "%s: encoder output has degenerate shape [%d, %d]", kBatchLogPrefix, d, t);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Starts with the full length for each clip, which holds when no padding is needed; otherwise
    // the clips' own lengths replace it. The attention inputs, the dump and the decoder use the
    // same values.
    std::vector<int64_t> valid(size_t(batch), t);
    if (padding) {
        const std::vector<ClipLengths> clips = batch_clip_lengths(hp, features, t);
        for (size_t i = 0; i < clips.size(); ++i) valid[i] = clips[i].valid;
        upload_padding_masks(g, clips);
    }
    // The prompt comes from the run's single language, which the clips of a batch therefore share.
    if (auto s = upload_prompt(parakeet, hp, params.language, kBatchLogPrefix); s) return s;
    upload_attention_inputs(g, hp, t, valid, false, session.pos_table, session.inv_freq);
    if (auto s = compute_graph(&session, g.graph, kBatchLogPrefix, "graph_compute", &session.encode_us); s) return s;
    session.frontend_us = features.frontend_us;

    session.last_encoder_output = g.output;
    session.encoder_output.resize(size_t(batch) * size_t(t) * size_t(d));
    ggml_backend_tensor_get(g.output, session.encoder_output.data(), 0, session.encoder_output.size() * sizeof(float));
    dump_unprompted_output(parakeet, valid, t);

    const char* dump_name = hp.has_prompt ? "dec.enc_out_prompted" : nullptr;
    // The stride is the padded size, t * d values: with t = 100 and d = 512, clip 2 starts at
    // value 2 * 51200 = 102400. Decoding runs clip by clip on the same session.
    return run_batch_strided(&session, batch, session.encoder_output.data(), int64_t(t) * d, session.encode_us,
                             features.frontend_us, [&](int32_t i, const float* frames) {
                                 // Cleared for each clip so that its decode time does not include
                                 // the clips before it.
                                 session.decode_us = 0;
                                 return parakeet_decode_utterance(session, model, params, frames,
                                                                  static_cast<int32_t>(valid[size_t(i)]), d, i,
                                                                  dump_name);
                             });
}

}  // namespace auralis
