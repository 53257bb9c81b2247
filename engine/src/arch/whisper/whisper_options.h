// What a caller can tune in a Whisper run (the WHRN extension record) and
// how a run is accepted before it starts: the extension hook, the run
// validation hook, and the resolved options a run decodes with.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

inline constexpr uint64_t kRunExtSize = 80;

bool whisper_accepts_extension(const auralis_model* model, int32_t kind, uint32_t tag);

// Checks the extension record, the transcript prefix (not with segment
// timestamps; at most dec_max_target_positions / 2 − 1 tokens) and that a
// generic vocabulary or prompt is not combined with an extension prompt.
auralis_status whisper_validate_run(auralis_session* session, const auralis_run_params* params);

// The run's extension record: the caller's, or the defaults. 1 or 14 for a
// record check_struct_ext refuses.
auralis_status whisper_run_ext(const auralis_run_params* params, auralis_whisper_run_ext* out);

// The first attempt's temperature, then steps of `increment` (when
// positive) while they stay at most 1.0001.
std::vector<float> whisper_temperatures(float temperature, float increment);

// floor(seconds / 0.02) for a finite, non-negative value, else −1.
int32_t whisper_max_initial_index(float seconds);

// The prompt budget: max_context_tokens when positive, else half the
// decoder positions less one.
int32_t whisper_prompt_budget(const WhisperHparams& hp, int32_t max_context_tokens);

}  // namespace auralis::whisper
