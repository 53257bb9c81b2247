// What a run asks of a Granite model beyond plain transcription, as the
// prompt, the budget, the checks and the result finishing all read it.
#pragma once

#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"

namespace auralis::granite {

// The model has AURALIS_FEATURE_DIARIZATION and the run's diarize toggle is on.
bool granite_speakers_requested(const GraniteModel& model, const auralis_run_params& params);

// The model gives word times, the task is transcription and the run asks
// AURALIS_TIMESTAMPS_WORD.
bool granite_word_timestamps_requested(const GraniteModel& model, const auralis_run_params& params);

}  // namespace auralis::granite
