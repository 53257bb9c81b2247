/*
 * Decides whether speaker tags or word times apply to a run: the model must support them and the
 * parameters must ask, so an unsupported request simply gives false.
 */
#include "arch/granite_speech/granite_speech_tasks.h"

namespace auralis::granite {

bool granite_speakers_requested(const GraniteModel& model, const auralis_run_params& params) {
    return (model.features & AURALIS_FEATURE_DIARIZATION) != 0 && params.diarize == AURALIS_TOGGLE_ON;
}

bool granite_word_timestamps_requested(const GraniteModel& model, const auralis_run_params& params) {
    return model.caps.timestamps == AURALIS_TIMESTAMPS_WORD && params.task == AURALIS_TASK_TRANSCRIBE &&
           params.timestamps == AURALIS_TIMESTAMPS_WORD;
}

}  // namespace auralis::granite
