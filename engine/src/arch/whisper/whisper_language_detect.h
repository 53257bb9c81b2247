// Language detection of a Whisper window: the decoder reads only the start
// of transcript over the window's encoder states, and the language token
// with the greatest logit names the language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

// The detected token and code; both left unchanged when no language token
// of the model has a usable logit (ties keep the earlier language).
auralis_status detect_window_language(WhisperSession& session, const WhisperModel& model,
                                      const std::vector<float>& encoder_states, int32_t T_enc, int32_t* token,
                                      std::string* code);

}  // namespace auralis::whisper
