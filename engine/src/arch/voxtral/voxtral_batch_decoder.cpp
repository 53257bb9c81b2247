/*
 * Turns the built prompts and audio embeddings into tokens, first with one prefill over all clips
 * and then with one step graph run repeatedly. prefill_batched must come first: it fills the
 * session's batched cache and leaves each clip's first token in clips.first, where decode_batched
 * starts. Each phase replaces the session's compute context, so only the cache and BatchClips
 * carry over between them.
 */
#include <ggml-backend.h>

#include <algorithm>
#include <vector>

#include "arch/voxtral/voxtral_batch_phases.h"
#include "arch/voxtral/voxtral_decoder.h"
#include "base/threads.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_decode.h"
#include "runtime/compute_pass.h"

namespace auralis::voxtral {

namespace {

constexpr const char* kBatchPrefix = "voxtral run_batch";
constexpr size_t kPrefillContextBytes = size_t{64} << 20;
constexpr size_t kStepContextBytes = size_t{32} << 20;

// The entries point into clips, so its prompts and audio must not be resized or freed while they
// are in use. Dropped clips keep an entry, which keeps sequence numbers equal to clip indexes.
std::vector<BatchedPromptClip> prompt_clips(const BatchClips& clips) {
    std::vector<BatchedPromptClip> out(size_t(clips.size()));
    for (size_t c = 0; c < out.size(); ++c) {
        out[c].live = clips.live[c] != 0;
        out[c].ids = &clips.prompts[c];
        out[c].audio_offset = clips.audio_offset[c];
        out[c].audio = &clips.audio[c];
    }
    return out;
}

int32_t most_audio_tokens(const BatchClips& clips, int32_t per_window) {
    // Starts at 1 so that the graph's audio input is never given a zero size. With 375 tokens per
    // window, live clips of 1 and 3 windows give 1125.
    int32_t most = 1;
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (clips.live[c] != 0) most = std::max(most, clips.windows[c] * per_window);
    }
    return most;
}

}  // namespace

auralis_status prefill_batched(VoxtralSession& session, const VoxtralModel& model, BatchClips& clips,
                               BatchTimings& timings) {
    const Hparams& h = model.hparams;
    const BatchedPrompts p = batched_prompts(prompt_clips(clips), h.dec_hidden_size);
    if (auto s = fresh_compute_context(&session, kBatchPrefix, kPrefillContextBytes); s) return s;
    const LmBatchedPrefillGraph g =
        prefill_graph_batched(session.compute_ctx, model.weights, h, session.kv_batched.cache, p.T,
                              most_audio_tokens(clips, audio_tokens_per_window(h)), p.B, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s =
            allocate_graph(&session, model.devices.backends, kSchedulerGraphNodes, g.graph, kBatchPrefix, "prefill");
        s) {
        return s;
    }
    // The inputs can be written only now, since the graph's tensors have no memory before
    // allocate_graph.
    upload_lm_batched_prompts(g, p);
    if (auto s = compute_graph(&session, g.graph, kBatchPrefix, "prefill compute", &timings.prefill); s) return s;
    // Reads one token for every sequence, dropped clips included; the loop below passes on only
    // the live ones.
    ggml_backend_tensor_get(g.argmax, clips.first.data(), 0, clips.first.size() * sizeof(int32_t));
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        clips.tokens[c].clear();
        if (clips.live[c] != 0) clips.tokens[c].push_back(clips.first[c]);
    }
    return AURALIS_STATUS_OK;
}

auralis_status decode_batched(VoxtralSession& session, const VoxtralModel& model, int32_t n_kv, int32_t budget,
                              BatchClips& clips, std::vector<uint8_t>& stop_reasons, BatchTimings& timings) {
    if (auto s = fresh_compute_context(&session, kBatchPrefix, kStepContextBytes); s) return s;
    const LmBatchedStepGraph g = step_graph_batched(session.compute_ctx, model.weights, model.hparams,
                                                    session.kv_batched.cache, n_kv, clips.size(), session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph(&session, model.devices.backends, kSchedulerGraphNodes, g.graph, kBatchPrefix, "step");
        s) {
        return s;
    }
    BatchedDecodeInputs inputs;
    inputs.active = clips.live;
    inputs.last_token = clips.first;
    // Each sequence continues from its own prompt length, not from the padded length. Prompts of
    // 400 and 780 tokens share a prefill of 780 positions, yet the first clip starts its decode
    // with 400.
    inputs.n_past.assign(size_t(clips.size()), 0);
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (clips.live[c] != 0) inputs.n_past[c] = int32_t(clips.prompts[c].size());
    }
    const LmStepGraph step{g.ids, g.positions, g.kv_rows, g.mask, g.argmax, g.graph};
    default_thread_count(session.sched, session.n_threads);
    LmDecodeStats stats;
    const auralis_status s = lm_batched_decode(session, session.sched, step, clips.size(), n_kv, model.eos_id, budget,
                                               inputs, clips.tokens, &stats, &stop_reasons);
    // Stored before the status is returned, so the time is recorded for a failed or aborted decode
    // too.
    timings.steps = stats.elapsed_us;
    return s;
}

}  // namespace auralis::voxtral
