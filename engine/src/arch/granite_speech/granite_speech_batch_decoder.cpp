#include <ggml-backend.h>

#include <algorithm>

#include "arch/granite_speech/granite_speech_batch_phases.h"
#include "arch/granite_speech/granite_speech_decoder.h"
#include "arch/granite_speech/granite_speech_graph_alloc.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/audio_llm.h"
#include "blocks/causal_lm/audio_llm_batch.h"
#include "blocks/causal_lm/lm_batched_decode.h"
#include "runtime/compute_pass.h"

namespace auralis::granite {

namespace {

constexpr const char* kBatchOp = "granite run_batch";
constexpr size_t kPrefillContextBytes = size_t(64) << 20;
constexpr size_t kStepContextBytes = size_t(32) << 20;

auralis_status fresh_context(GraniteSession& session, size_t bytes, const char* what) {
    if (new_compute_ctx(&session, bytes)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s compute context allocation failed — out of memory.", kBatchOp, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

auralis_status prepare_cache(GraniteSession& session, const GraniteModel& model, int32_t n_kv, int32_t n_clips) {
    const DecoderHparams& d = model.hparams.decoder;
    if (ensure_lm_kv_batched(session.kv_batched, model.devices.primary, n_kv, n_clips, d.n_kv_heads, d.head_dim,
                             d.n_layers, lm_kv_element_type(session.kv_type), kBatchOp)) {
        return AURALIS_STATUS_OK;
    }
    engine_log(kLogError, "%s: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.", kBatchOp,
               n_kv, n_clips);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

std::vector<BatchedPromptClip> prompt_clips(const BatchClips& clips, int32_t prefix) {
    std::vector<BatchedPromptClip> out(size_t(clips.size()));
    for (size_t c = 0; c < out.size(); ++c) {
        out[c].live = clips.live[c] != 0;
        out[c].ids = &clips.prompts[c];
        out[c].audio_offset = prefix;
        out[c].audio = &clips.audio[c];
    }
    return out;
}

// The first token of every clip, the argmax at its prompt's last row.
auralis_status prefill(GraniteSession& session, const GraniteModel& model, int32_t prefix, const BatchClips& clips,
                       std::vector<int32_t>& first) {
    const BatchedPrompts p = batched_prompts(prompt_clips(clips, prefix), model.hparams.decoder.hidden_size);
    const int32_t n_audio_max = std::max(1, *std::max_element(clips.n_audio.begin(), clips.n_audio.end()));
    if (auto s = fresh_context(session, kPrefillContextBytes, "prefill"); s) return s;
    const LmBatchedPrefillGraph g =
        granite_prefill_batched_graph(session.compute_ctx, model.weights, model.hparams, session.kv_batched.cache, p.T,
                                      n_audio_max, p.B, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph_on_session(session, model, g.graph, kBatchOp, "batched prefill"); s) return s;
    upload_lm_batched_prompts(g, p);
    if (auto s = compute_graph(&session, g.graph, kBatchOp, "batched prefill compute", nullptr); s) return s;
    first.assign(size_t(clips.size()), 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return AURALIS_STATUS_OK;
}

auralis_status steps(GraniteSession& session, const GraniteModel& model, int32_t n_kv, int32_t budget,
                     const std::vector<int32_t>& first, BatchClips& clips, std::vector<uint8_t>& stop_reasons,
                     BatchTimings& timings) {
    if (auto s = fresh_context(session, kStepContextBytes, "step"); s) return s;
    const LmBatchedStepGraph g =
        granite_step_batched_graph(session.compute_ctx, model.weights, model.hparams, session.kv_batched.cache, n_kv,
                                   clips.size(), session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph_on_session(session, model, g.graph, kBatchOp, "batched step"); s) return s;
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
    const LmStepGraph step{g.ids, g.positions, g.kv_rows, g.mask, g.argmax, g.graph};
    default_thread_count(session.sched, session.n_threads);
    LmDecodeStats stats;
    const auralis_status s =
        lm_batched_decode(session, session.sched, step, clips.size(), n_kv, model.vocabulary.eos_id, budget, inputs,
                          clips.tokens, &stats, &stop_reasons);
    timings.steps = stats.elapsed_us;
    timings.step_count = stats.steps;
    return s;
}

}  // namespace

auralis_status decode_batch(GraniteSession& session, const GraniteModel& model, int32_t prefix, int32_t n_kv,
                            int32_t budget, BatchClips& clips, std::vector<uint8_t>& stop_reasons,
                            BatchTimings& timings) {
    const int64_t start = ggml_time_us();
    if (auto s = prepare_cache(session, model, n_kv, clips.size()); s) return s;
    std::vector<int32_t> first;
    if (auto s = prefill(session, model, prefix, clips, first); s) return s;
    timings.prefill = ggml_time_us() - start;
    return steps(session, model, n_kv, budget, first, clips, stop_reasons, timings);
}

}  // namespace auralis::granite
