// The checks a Granite run passes before any audio is touched, the size of a
// clip's audio known from its sample count, and the most tokens it may
// generate for a clip.
#pragma once

#include <cstdint>

#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"

namespace auralis::granite {

// Prompt tokens kept free of keywords besides a clip's audio: the prompt's
// own words and the output reserve.
inline constexpr int32_t kKeywordReserve = 320;

// The audio embeddings of a clip of n_samples samples, known from the count
// before its front end: the projector's queries for every window of its
// stacked frames; 0 when it has none.
int32_t granite_audio_embeddings(const GraniteModel& model, int32_t n_samples);

// Refuses what the model cannot do together: a transcript prefix with word
// timestamps or speaker attribution (1, one line), speaker attribution with
// a task other than transcription (1) or with timestamps (12). 0 without a
// session or parameters.
auralis_status granite_validate_run(auralis_session* session, const auralis_run_params* params);

// Twelve tokens a second of the clip's n_audio audio embeddings (n_audio
// itself when the model's time per embedding is unknown), three times that
// when the run asks word timestamps; 0 for no audio.
int32_t granite_gen_budget(const GraniteModel& model, const auralis_run_params* params, int32_t n_audio);

}  // namespace auralis::granite
