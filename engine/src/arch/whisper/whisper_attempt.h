// One decoding attempt of a Whisper window at one temperature: the prompt
// pass, the first token from its last row, then one step per token until
// eot, the context or the step graph's rows run out, or max_steps steps
// (256 unless the setup says fewer); each
// row is suppressed, ruled for timestamps and chosen from (greedy or
// sampled), its log-probability summed.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_token_rules.h"
#include "auralis.h"

namespace auralis::whisper {

// The most steps an attempt takes after its prompt pass.
inline constexpr int32_t kMaxAttemptSteps = 256;

struct AttemptSetup {
    const std::vector<int32_t>* prompt = nullptr;
    int32_t sot_index = 0;  // where the no-speech row is
    int32_t T_enc = 0;
    float temperature = 0.0f;
    bool want_ts = false;
    int32_t max_initial = -1;
    TimestampIds ids;
    int32_t no_speech_id = -1;
    bool measure_no_speech = false;  // the window's first attempt
    bool dump = false;               // the run's first attempt
    int32_t max_steps = kMaxAttemptSteps;
};

struct Attempt {
    std::vector<int32_t> tokens;       // the chosen tokens, eot left out
    std::vector<int32_t> text_tokens;  // those of plain text
    double logprob_sum = 0.0;
    int32_t count = 0;
    bool ended_with_eot = false;

    float avg_logprob() const;
};

// Suppression (begin_suppress_tokens too for the first token), the
// timestamp rules after the attempt's tokens and the choice over one row,
// greedy or sampled at the setup's temperature; the chosen token's
// log-probability joins the attempt's sum and count.
int32_t choose_token(WhisperSession& session, const WhisperModel& model, const AttemptSetup& setup,
                     std::mt19937& generator, std::vector<float>& row, Attempt& attempt, bool first);

// True for an id of plain text: 0 .. 50256 and not a timestamp.
bool is_text_token(const TimestampIds& ids, int32_t token);

// Appends a chosen token other than eot: to the tokens, and to the text
// tokens when it is plain text.
void keep_token(const TimestampIds& ids, int32_t token, Attempt& attempt);

// Runs one attempt over the window's caches. `no_speech` is written when
// the setup measures it. 13 when the abort callback stops a step (the
// aborted flag set); graph failures as the passes give them.
auralis_status run_attempt(WhisperSession& session, const WhisperModel& model, const AttemptSetup& setup,
                           std::mt19937& generator, Attempt& attempt, float* no_speech);

}  // namespace auralis::whisper
