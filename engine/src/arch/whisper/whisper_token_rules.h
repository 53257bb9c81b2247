// What the run does on the host with one row of decoder logits: the
// timestamp-token rules, the greedy and the sampled choice with their
// log-probabilities, the no-speech probability of a window, and the
// compression ratio that tells a looping attempt from a sound one. Sums of
// exponentials run in double precision over the finite entries only, so a
// row full of −infinity never gives NaN.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace auralis::whisper {

struct TimestampRules {
    bool want_ts = false;
    int32_t no_timestamps_id = -1;
    int32_t timestamp_begin = 0;
    int32_t n_vocab = 0;
    int32_t eot = 0;
    int32_t max_initial_index = -1;  // −1: the first timestamp has no limit
};

// Edits the row so the next token obeys the timestamp rules after
// `tokens`, the attempt's tokens so far. Nothing happens without want_ts.
void apply_timestamp_rules(float* row, const std::vector<int32_t>& tokens, const TimestampRules& rules);

// The first maximal entry; with `logprob`, its log-probability (−infinity
// when no entry is finite).
int32_t argmax_logprob(const float* row, int32_t n_vocab, float* logprob);

// A draw from the softmax of row / temperature (greedy at temperature ≤ 0).
// Two 32-bit outputs of the generator make one 53-bit uniform number.
// `scratch` holds the weights; it grows to n_vocab once.
int32_t sample_token(const float* row, int32_t n_vocab, float temperature, std::mt19937& rng,
                     std::vector<double>* scratch);

// The log-probability of `id` under the softmax of the row multiplied by
// the temperature (1 at temperature ≤ 0); −infinity for an id outside the
// row or a row without a finite entry.
float token_logprob(const float* row, int32_t n_vocab, int32_t id, float temperature);

// softmax(row)[id], 0 when no entry is finite or id lies outside the row.
double softmax_probability(const float* row, int32_t n_vocab, int32_t id);

// Packed size over deflated size of the ids, each packed as the bytes a
// vocabulary of n_vocab needs; 0 for no ids or a failed compression.
float whisper_compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab);

}  // namespace auralis::whisper
