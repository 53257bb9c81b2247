// Greedy CTC decoding of SenseVoice log-probabilities into the session's
// result, and the choice of the prefix rows a request asks for.
#pragma once

#include <cstdint>

#include "arch/sensevoice/sensevoice_model.h"
#include "auralis.h"

namespace auralis {

// The CTC head's blank.
inline constexpr int32_t kSenseVoiceBlank = 0;

// The special id of a language code: "zh", "en", "yue", "ja", "ko" and
// "nospeech" give their own rows; null, "", "auto" and every other code give
// lang_auto. Exact, case-sensitive comparisons.
int32_t sensevoice_language_token(const SenseVoiceHparams& hp, const char* language);

// The prefix rows of one request (params may be null): the language's row,
// and woitn when itn is AURALIS_TOGGLE_OFF, withitn otherwise.
struct SenseVoicePrefix {
    int32_t language = 0;
    int32_t textnorm = 0;
};
SenseVoicePrefix sensevoice_prefix(const SenseVoiceHparams& hp, const auralis_run_params* params);

// Decodes `frames` rows of `vocab` log-probabilities of one clip of
// `n_samples` samples: each frame's first maximum, repeats of the previous
// frame's pick (blanks included) merged, blanks dropped. Fills tokens, text,
// raw text, the detected language (only when `language` is null, empty or
// "auto") and one segment; an empty pick leaves the result as the run's
// reset left it. Always 0.
auralis_status sensevoice_ctc_decode(SenseVoiceSession& session, const SenseVoiceModel& model,
                                     const auralis_run_params* params, const float* log_probs, int32_t frames,
                                     int32_t vocab, const char* language, int32_t n_samples);

}  // namespace auralis
