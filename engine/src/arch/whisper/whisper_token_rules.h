// What becomes of one row of decoder logits: the timestamp-token rules that
// edit the row, the greedy choice with its log-probability, a draw at a
// temperature, the log-probability of a chosen id, and the no-speech
// probability of a window. Softmax sums run in double precision over the
// finite entries only (an infinity or a NaN is skipped), so a row full of
// -infinity never makes a NaN; the maxima that pick an id use plain
// comparisons.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace auralis::whisper {

// The ids of a model that the timestamp rules need.
struct TimestampIds {
    int32_t no_timestamps = -1;
    int32_t timestamp_begin = 0;  // every id from here to n_vocab - 1 is a timestamp
    int32_t n_vocab = 0;
    int32_t eot = 0;
};

// floor(seconds / 0.02) for a finite seconds >= 0, else -1 (no limit).
int32_t max_initial_index(float seconds);

// Edits `row` (n_vocab entries) for the next token after `tokens` (the
// attempt's tokens so far, the prompt not included); nothing without
// want_ts. No no-timestamps token; after two timestamps, or after the
// attempt's first, no timestamp; after a closing timestamp, no text;
// timestamps never decrease; the first token is a timestamp no later than
// max_initial (-1: any); when the timestamps' total probability beats every
// text token, text is ruled out.
void apply_timestamp_rules(std::vector<float>& row, const std::vector<int32_t>& tokens, bool want_ts,
                           const TimestampIds& ids, int32_t max_initial);

// The first maximal entry (a later one replaces it only when strictly
// greater), and its log-probability when `logprob` is given (-infinity for
// a row without finite entries).
int32_t argmax_logprob(const std::vector<float>& row, float* logprob);

// A draw from softmax(row / temperature) with two 32-bit outputs of the
// generator; the greedy choice (no draw) at temperature <= 0, id 0 for a
// row without finite entries. `scratch` holds the weights (grown to the row
// when shorter); null uses a local one.
int32_t sample_token(const std::vector<float>& row, float temperature, std::mt19937& generator,
                     std::vector<double>* scratch);

// The log-probability of `id` under the log-softmax of the row multiplied
// by the temperature (by 1 at temperature <= 0); -infinity for an id
// outside the row.
float token_logprob(const std::vector<float>& row, int32_t id, float temperature);

// softmax(row)[id], 0 for an id outside the row or a row without finite
// entries.
float no_speech_probability(const std::vector<float>& row, int32_t id);

}  // namespace auralis::whisper
