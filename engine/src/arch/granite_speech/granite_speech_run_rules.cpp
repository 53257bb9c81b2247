/*
 * Answers, from parameters and sample counts alone, whether a run is allowed, how many embeddings
 * its clip will take and how many tokens it may generate. Sizes are computed in 64 bits and capped
 * before they are narrowed to int32.
 */
#include "arch/granite_speech/granite_speech_run_rules.h"

#include <algorithm>
#include <limits>

#include "arch/granite_speech/granite_speech_tasks.h"
#include "base/log.h"
#include "blocks/decoding/generation_budget.h"
#include "blocks/granite_conformer/granite_mel_stack.h"

namespace auralis::granite {

namespace {

// Word timestamps take tokens of their own: a tag after every word.
constexpr int64_t kWordTimestampFactor = 3;

}  // namespace

auralis_status granite_validate_run(auralis_session* session, const auralis_run_params* params) {
    if (session == nullptr || session->model == nullptr || params == nullptr) return AURALIS_STATUS_OK;
    const auto& model = *static_cast<const GraniteModel*>(session->model);
    const bool speakers = granite_speakers_requested(model, *params);
    if (params->prefix != nullptr && (params->timestamps == AURALIS_TIMESTAMPS_WORD || speakers)) {
        engine_log(kLogError,
                   "granite: a transcript prefix is supported in plain transcription only (not word timestamps or "
                   "speaker attribution)");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (speakers && params->task != AURALIS_TASK_TRANSCRIBE) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The comparison relies on the enum's order: each value above AUTO is refused with speaker
    // attribution, so reordering the enum would change the rule.
    if (speakers && params->timestamps > AURALIS_TIMESTAMPS_AUTO) return AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS;
    return AURALIS_STATUS_OK;
}

int32_t granite_audio_embeddings(const GraniteModel& model, int32_t n_samples) {
    const int64_t frames = granite_stacked_frames(*model.frontend, n_samples), window = model.hparams.window_size;
    if (frames < 1 || window < 1) return 0;
    // Rounds up as granite_projector_graph does, and must stay in step with it, since the prompt
    // is sized from this figure: 41 frames in windows of 15 make 3 windows, or 9 embeddings at
    // three queries each.
    const int64_t windows = (frames + window - 1) / window;
    return int32_t(std::min<int64_t>(windows * model.hparams.queries_per_window(), INT32_MAX));
}

int32_t granite_gen_budget(const GraniteModel& model, const auralis_run_params* params, int32_t n_audio) {
    const int64_t budget = generation_budget(n_audio, model.context_budget.ms_per_frame);
    if (params == nullptr || !granite_word_timestamps_requested(model, *params)) return int32_t(budget);
    // The tripled budget is capped, not wrapped: 120 tokens become 360, and a product above the
    // int32 range becomes its maximum.
    return int32_t(std::min<int64_t>(budget * kWordTimestampFactor, std::numeric_limits<int32_t>::max()));
}

}  // namespace auralis::granite
