#include <ggml-backend.h>

#include <algorithm>

#include "arch/qwen3_asr/qwen3_asr_batch_phases.h"
#include "arch/qwen3_asr/qwen3_asr_decoder.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/audio_llm_batch.h"
#include "blocks/causal_lm/lm_batched_decode.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::qwen3_asr {

namespace {

constexpr const char* kBatchPrefix = "qwen3_asr run_batch";
constexpr size_t kPrefillContextBytes = size_t{32} << 20;
constexpr size_t kStepContextBytes = size_t{16} << 20;
constexpr int32_t kPrefillSite = 1474;
constexpr int32_t kStepSite = 1805;

auralis_status allocate(QwenAsrSession& session, ggml_cgraph* graph, int32_t site, const char* what) {
    ggml_backend_sched_reset(session.sched);
    if (sched_alloc_logged(session.sched, graph, kLogPrefix, site, -1)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s graph allocation failed — out of memory.", kBatchPrefix, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

auralis_status compute(QwenAsrSession& session, ggml_cgraph* graph, const char* what) {
    default_thread_count(session.sched, session.n_threads);
    const ggml_status status = ggml_backend_sched_graph_compute(session.sched, graph);
    if (status == GGML_STATUS_SUCCESS) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s graph compute failed (%d)", kBatchPrefix, what, int(status));
    return AURALIS_STATUS_BACKEND_ERROR;
}

std::vector<BatchedPromptClip> prompt_clips(const BatchClips& clips) {
    std::vector<BatchedPromptClip> out(size_t(clips.size()));
    for (size_t c = 0; c < out.size(); ++c) {
        out[c].live = clips.live[c] != 0;
        out[c].ids = &clips.prompts[c].ids;
        out[c].audio_offset = clips.prompts[c].prefix;
        out[c].audio = &clips.audio[c];
    }
    return out;
}

}  // namespace

auralis_status prefill_batched(QwenAsrSession& session, const QwenAsrModel& model, BatchClips& clips) {
    const BatchedPrompts p = batched_prompts(prompt_clips(clips), model.hparams.decoder.hidden_size);
    if (p.T == 0) return AURALIS_STATUS_OK;
    int32_t A = 1;
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (clips.live[c] != 0) A = std::max(A, clips.audio_tokens[c]);
    }
    if (auto s = fresh_compute_context(&session, kBatchPrefix, kPrefillContextBytes); s) return s;
    const PrefillBatchedGraph g = prefill_graph_batched(session.compute_ctx, model.weights, model.hparams,
                                                        session.kv_batched.cache, p.T, A, p.B, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, kPrefillSite, "prefill"); s) return s;
    upload_batched_prompts(g, p);
    if (auto s = compute(session, g.graph, "prefill"); s) return s;
    ggml_backend_tensor_get(g.argmax, clips.first.data(), 0, clips.first.size() * sizeof(int32_t));
    return AURALIS_STATUS_OK;
}

auralis_status decode_batched(QwenAsrSession& session, const QwenAsrModel& model, int32_t n_kv, int32_t budget,
                              BatchClips& clips, std::vector<uint8_t>& stop_reasons, BatchTimings& timings) {
    if (!new_compute_ctx(&session, kStepContextBytes)) {
        engine_log(kLogError, "%s: step compute context allocation failed — out of memory.", kBatchPrefix);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const StepBatchedGraph g = step_graph_batched(session.compute_ctx, model.weights, model.hparams,
                                                  session.kv_batched.cache, n_kv, clips.size(), session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, kStepSite, "step"); s) return s;
    BatchedDecodeInputs inputs;
    inputs.active = clips.live;
    inputs.last_token = clips.first;
    inputs.n_past.assign(size_t(clips.size()), 0);
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        clips.tokens[c].clear();
        if (clips.live[c] == 0) continue;
        inputs.n_past[c] = int32_t(clips.prompts[c].ids.size());
        clips.tokens[c].push_back(clips.first[c]);
    }
    const LmStepGraph step{g.input_ids, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    default_thread_count(session.sched, session.n_threads);
    LmDecodeStats stats;
    const auralis_status s = lm_batched_decode(session, session.sched, step, clips.size(), n_kv, model.hparams.eos_id,
                                               budget, inputs, clips.tokens, &stats, &stop_reasons);
    timings.steps = stats.elapsed_us;
    timings.step_count = stats.steps;
    return s;
}

}  // namespace auralis::qwen3_asr
