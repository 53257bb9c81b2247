/*
 * Runs the prompts of a batch through the shared batched language-model decode, using Granite's
 * weights, sizes and graph builders. decode_batch first makes sure the session holds a cache of
 * n_kv positions for each clip, then describes the run in a setup record and hands both to
 * lm_decode_batched_clips, which does prefill and steps in one call. The cache has to be ready
 * before that call, because the session's batched cache is passed to it directly.
 */
#include <ggml-backend.h>

#include "arch/granite_speech/granite_speech_batch_phases.h"
#include "arch/granite_speech/granite_speech_decoder.h"
#include "base/log.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_clips.h"

namespace auralis::granite {

namespace {

constexpr const char* kBatchDecoderOp = "granite run_batch";
constexpr size_t kPrefillContextBytes = size_t(64) << 20;
constexpr size_t kStepContextBytes = size_t(32) << 20;
// Room for the encoder's blocks, the largest of the run's graphs.
constexpr int32_t kSchedulerNodes = 32768;

auralis_status prepare_cache(GraniteSession& session, const GraniteModel& model, int32_t n_kv, int32_t n_clips) {
    const DecoderHparams& d = model.hparams.decoder;
    if (ensure_lm_kv_batched(session.kv_batched, model.devices.primary, n_kv, n_clips, d.n_kv_heads, d.head_dim,
                             d.n_layers, lm_kv_element_type(session.kv_type), kBatchDecoderOp)) {
        return AURALIS_STATUS_OK;
    }
    engine_log(kLogError, "%s: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.",
               kBatchDecoderOp, n_kv, n_clips);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

LmBatchedDecodeSetup decode_setup(const GraniteSession& session, const GraniteModel& model, int32_t prefix,
                                  int32_t n_kv, int32_t budget) {
    // The record is filled by position, so this order has to match LmBatchedDecodeSetup.
    // Neighbouring integers such as prefix, eos_id, n_kv and budget could be swapped without a
    // compile error.
    return {kBatchDecoderOp,
            kLogPrefix,
            &model.devices.backends,
            kSchedulerNodes,
            model.hparams.decoder.hidden_size,
            prefix,
            model.vocabulary.eos_id,
            n_kv,
            budget,
            kPrefillContextBytes,
            kStepContextBytes,
            lm_batched_builders(model.weights, model.hparams, session.flash_dec, granite_prefill_batched_graph,
                                granite_step_batched_graph)};
}

}  // namespace

auralis_status decode_batch(GraniteSession& session, const GraniteModel& model, int32_t prefix, int32_t n_kv,
                            int32_t budget, BatchClips& clips, std::vector<uint8_t>& stop_reasons,
                            BatchTimings& timings) {
    if (auto s = prepare_cache(session, model, n_kv, clips.size()); s) return s;
    LmBatchedDecodeTimes times;
    const auralis_status s = lm_decode_batched_clips(session, session.kv_batched.cache,
                                                     decode_setup(session, model, prefix, n_kv, budget), clips, times);
    // Times and stop reasons are copied out before the status is returned, so a caller also gets
    // what was recorded up to a failure or an abort.
    timings.prefill = times.prefill_us;
    timings.steps = times.steps_us;
    timings.step_count = times.steps;
    stop_reasons = clips.stop_reasons;
    return s;
}

}  // namespace auralis::granite
