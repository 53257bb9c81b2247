/*
 * Runs the language model over a batch of clips as one padded prefill followed by shared greedy
 * steps. A sized run measures the live clips, derives the token budget and cache rows from them,
 * prepares the cache and only then decodes. The prefill fills the cache and gives each clip's
 * first token; the steps continue from that token on the same cache, which must stay untouched in
 * between. Both phases use the session's compute context and scheduler in turn, so the first
 * tokens are copied to host memory before the steps are set up.
 */
#include "family/audio_llm/lm_batched_clips.h"

#include <algorithm>

#include "base/log.h"
#include "base/threads.h"
#include "blocks/decoding/generation_budget.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_decode.h"
#include "family/audio_llm/lm_context.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"
#include "runtime/session.h"

namespace auralis {

namespace {

// The context ends up in session.compute_ctx, where the graph builders take it, so each phase asks
// for its own before it builds.
auralis_status fresh_context(SessionCore& session, const LmBatchedDecodeSetup& setup, size_t bytes, const char* what) {
    if (new_compute_ctx(&session, bytes)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s compute context allocation failed — out of memory.", setup.op, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

auralis_status allocate(SessionCore& session, const LmBatchedDecodeSetup& setup, ggml_cgraph* graph, const char* what) {
    if (auto s = session_scheduler(&session, *setup.backends, setup.graph_nodes, setup.op); s) return s;
    // The scheduler may still hold the previous graph's allocation, as it does when the steps
    // follow the prefill, and must be reset before it takes another.
    ggml_backend_sched_reset(session.sched);
    if (sched_alloc_logged(session.sched, graph, setup.log_site, 0, -1)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s graph allocation failed — out of memory.", setup.op, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// The records only point into clips, so they are valid while clips stays unchanged;
// batched_prompts lays their contents out in vectors of its own.
std::vector<BatchedPromptClip> prompt_clips(const LmBatchedClips& clips, int32_t audio_offset) {
    std::vector<BatchedPromptClip> out(size_t(clips.size()));
    for (size_t c = 0; c < out.size(); ++c) {
        out[c].live = clips.live[c] != 0;
        out[c].ids = &clips.prompts[c];
        out[c].audio_offset = audio_offset;
        out[c].audio = &clips.audio[c];
        if (!clips.audio_positions[c].empty()) out[c].audio_positions = &clips.audio_positions[c];
    }
    return out;
}

// Starts at 1 so that the audio dimension given to the graph builder is never zero, even when no
// live clip has audio rows.
int32_t longest_audio(const LmBatchedClips& clips) {
    int32_t longest = 1;
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (clips.live[c] != 0) longest = std::max(longest, clips.n_audio[c]);
    }
    return longest;
}

// The first token of every clip: the argmax at its prompt's last row.
auralis_status prefill(SessionCore& session, const LmKvCache& kv, const LmBatchedDecodeSetup& setup,
                       const LmBatchedClips& clips, std::vector<int32_t>& first, LmBatchedDecodeTimes& times) {
    const BatchedPrompts p = batched_prompts(prompt_clips(clips, setup.audio_offset), setup.hidden);
    if (auto s = fresh_context(session, setup, setup.prefill_bytes, "prefill"); s) return s;
    const LmBatchedPrefillGraph g = setup.build.prefill(session.compute_ctx, kv, p.T, longest_audio(clips), p.B);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, setup, g.graph, "batched prefill"); s) return s;
    // The upload has to follow the allocation, because the input tensors have no memory before it.
    upload_lm_batched_prompts(g, p);
    if (auto s = compute_graph(&session, g.graph, setup.op, "batched prefill compute", &times.prefill_us); s) return s;
    first.assign(size_t(clips.size()), 0);
    // Reads one id per clip, live or not; decode_inputs passes over those of clips out of the
    // batch. It must happen here, before the steps reuse the scheduler for their own graph.
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return AURALIS_STATUS_OK;
}

// The prompt fills cache rows 0 to size - 1, so the first token goes to row size: after a prompt
// of 5 ids, n_past is 5. That token is already output, hence it opens the clip's token list and
// counts towards the budget.
BatchedDecodeInputs decode_inputs(LmBatchedClips& clips, const std::vector<int32_t>& first) {
    BatchedDecodeInputs inputs;
    inputs.active = clips.live;
    inputs.last_token = first;
    inputs.n_past.assign(size_t(clips.size()), 0);
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        clips.tokens[c].clear();
        if (clips.live[c] == 0) continue;
        inputs.n_past[c] = int32_t(clips.prompts[c].size());
        clips.tokens[c].push_back(first[c]);
    }
    return inputs;
}

auralis_status steps(SessionCore& session, const LmKvCache& kv, const LmBatchedDecodeSetup& setup,
                     const std::vector<int32_t>& first, LmBatchedClips& clips, LmBatchedDecodeTimes& times) {
    if (auto s = fresh_context(session, setup, setup.step_bytes, "step"); s) return s;
    const LmBatchedStepGraph g = setup.build.step(session.compute_ctx, kv, setup.n_kv, clips.size());
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, setup, g.graph, "batched step"); s) return s;
    const BatchedDecodeInputs inputs = decode_inputs(clips, first);
    // The fields are matched by order alone. The ids and positions are both 32-bit integer tensors
    // of one element per clip, so swapping them would pass the checks of lm_batched_decode and
    // decode nonsense.
    const LmStepGraph step{g.ids, g.positions, g.kv_rows, g.mask, g.argmax, g.graph};
    default_thread_count(session.sched, session.n_threads);
    LmDecodeStats stats;
    const auralis_status s = lm_batched_decode(session, session.sched, step, clips.size(), setup.n_kv, setup.eos_id,
                                               setup.budget, inputs, clips.tokens, &stats, &clips.stop_reasons);
    // Copied whatever the status; a decode that was aborted or failed leaves stats at its initial
    // values.
    times.steps_us = stats.elapsed_us;
    times.steps = stats.steps;
    return s;
}

}  // namespace

// T and A may come from different clips: prompts of 300 and 320 ids with 250 and 200 audio rows
// give T 320 and A 250.
LmBatchExtent lm_batch_extent(const LmBatchedClips& clips) {
    LmBatchExtent e;
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (clips.live[c] == 0) continue;
        e.T = std::max(e.T, int32_t(clips.prompts[c].size()));
        e.A = std::max(e.A, clips.n_audio[c]);
    }
    return e;
}

LmBatchedSizes lm_batched_sizes(const LmBatchExtent& extent, double ms_per_frame, int32_t limit) {
    LmBatchedSizes sizes;
    const int32_t wanted = std::max(kLmOutputReserveTokens, generation_budget(extent.A, ms_per_frame));
    // The room left after the longest prompt caps the budget, and a prompt beyond the limit gives
    // 0 rather than a negative count. With T 3000, limit 3100 and 256 wanted, the budget is 100
    // and the cache gets 3100 rows, the limit cutting the power of two 4096.
    sizes.budget = std::max(0, std::min(wanted, limit - extent.T));
    sizes.n_kv = lm_kv_positions(extent.T + sizes.budget, limit);
    return sizes;
}

auralis_status lm_prepare_batched_cache(LmBatchedKv& kv, ggml_backend_t backend, int32_t positions, int32_t sequences,
                                        const LmKvShape& shape, int32_t session_kv_type, const char* op) {
    // Memory grows with positions times sequences, which is why the message below names both as
    // things to lower.
    if (ensure_lm_kv_batched(kv, backend, positions, sequences, shape.n_kv_heads, shape.head_dim, shape.n_layers,
                             lm_kv_element_type(session_kv_type), op)) {
        return AURALIS_STATUS_OK;
    }
    engine_log(kLogError,
               "%s: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
               "auralis_session_params.n_ctx or the batch size.",
               op, positions, sequences);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// The clips are not modified until the step graph is allocated, so an earlier failure leaves their
// tokens and stop reasons as they were.
auralis_status lm_decode_batched_clips(SessionCore& session, const LmKvCache& kv, const LmBatchedDecodeSetup& setup,
                                       LmBatchedClips& clips, LmBatchedDecodeTimes& times) {
    std::vector<int32_t> first;
    if (auto s = prefill(session, kv, setup, clips, first, times); s) return s;
    return steps(session, kv, setup, first, clips, times);
}

auralis_status lm_decode_sized_batch(SessionCore& session, const LmBatchedCacheSpec& cache, double ms_per_frame,
                                     int32_t limit, LmBatchedDecodeSetup setup, LmBatchedClips& clips,
                                     LmBatchedDecodeTimes& times, LmBatchedSizes* sizes) {
    const LmBatchedSizes sized = lm_batched_sizes(lm_batch_extent(clips), ms_per_frame, limit);
    // Handed out before the cache is prepared, so the caller has the sizes even when that
    // allocation fails.
    if (sizes != nullptr) *sizes = sized;
    if (auto s = lm_prepare_batched_cache(*cache.kv, cache.backend, sized.n_kv, clips.size(), cache.shape,
                                          cache.session_kv_type, setup.op);
        s) {
        return s;
    }
    // The steps must attend to exactly the rows the cache was made with. setup is a by-value copy,
    // so the caller's own record keeps its old n_kv and budget.
    setup.n_kv = sized.n_kv;
    setup.budget = sized.budget;
    return lm_decode_batched_clips(session, cache.kv->cache, setup, clips, times);
}

}  // namespace auralis
