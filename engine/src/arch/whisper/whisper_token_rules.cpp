/*
 * Edits and reads one row of logits per decoding step. apply_timestamp_rules sets forbidden
 * entries to -infinity, and the functions that choose or score an id then give those entries no
 * probability, because their sums skip what is not finite. The sums are shifted by the row's
 * largest entry before exp, so large logits do not overflow.
 */
#include "arch/whisper/whisper_token_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace auralis::whisper {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Entries [begin, end) of the row, clamped to it, become -infinity.
void block(std::vector<float>& row, int64_t begin, int64_t end) {
    begin = std::max<int64_t>(begin, 0);
    end = std::min<int64_t>(end, int64_t(row.size()));
    for (int64_t i = begin; i < end; ++i) row[size_t(i)] = kMinusInfinity;
}

// The largest finite entry of [begin, end), -infinity when there is none.
float finite_max(const std::vector<float>& row, size_t begin, size_t end) {
    float m = kMinusInfinity;
    for (size_t i = begin; i < end; ++i) {
        if (std::isfinite(row[i]) && row[i] > m) m = row[i];
    }
    return m;
}

// Sum of exp(scale * l - m) over the finite scaled entries of [begin, end).
double exp_sum(const std::vector<float>& row, size_t begin, size_t end, float m, float scale = 1.0f) {
    double s = 0.0;
    for (size_t i = begin; i < end; ++i) {
        const float v = row[i] * scale;
        if (std::isfinite(v)) s += std::exp(double(v) - double(m));
    }
    return s;
}

// log of the softmax denominator of the whole row, or NaN when the row has
// no finite entry or its sum is not positive.
double log_denominator(const std::vector<float>& row, float scale) {
    float m = kMinusInfinity;
    for (const float l : row) {
        const float v = l * scale;
        if (std::isfinite(v) && v > m) m = v;
    }
    if (!std::isfinite(m)) return std::nan("");
    const double s = exp_sum(row, 0, row.size(), m, scale);
    // Adding m back undoes the shift: two entries of 2.0 give s = 2 and a result of log(2) + 2,
    // about 2.69.
    return s > 0.0 ? std::log(s) + double(m) : std::nan("");
}

// An empty row also gives 0, so a caller must check for that before it reads the entry.
int32_t first_maximum(const std::vector<float>& row) {
    size_t best = 0;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] > row[best]) best = i;
    }
    return int32_t(best);
}

bool is_timestamp(int32_t id, const TimestampIds& ids) { return id >= ids.timestamp_begin && id < ids.n_vocab; }

// The timestamps' total probability against the most probable text token:
// when it is greater, text is ruled out.
void force_timestamp_by_mass(std::vector<float>& row, const TimestampIds& ids) {
    const size_t ts = size_t(std::clamp<int64_t>(ids.timestamp_begin, 0, int64_t(row.size())));
    if (ts == 0) return;
    const float m = finite_max(row, ts, row.size());
    float mass = kMinusInfinity;
    if (std::isfinite(m)) {
        const double s = exp_sum(row, ts, row.size(), m);
        if (s > 0.0) mass = float(std::log(s) + double(m));
    }
    float text = kMinusInfinity;
    for (size_t i = 0; i < ts; ++i) text = std::max(text, row[i]);
    // Both sides lack the same softmax denominator, so raw logits can be compared. Ten timestamps
    // at 1.0 have a mass of 1 + log(10), about 3.30, and beat a best text token at 3.0 although
    // each alone is lower.
    if (mass > text) block(row, 0, int64_t(ts));
}

}  // namespace

// 1.0 s gives 50, so the latest first timestamp is then <|1.00|>.
int32_t max_initial_index(float seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
    return int32_t(std::floor(double(seconds) / 0.02));
}

void apply_timestamp_rules(std::vector<float>& row, const std::vector<int32_t>& tokens, bool want_ts,
                           const TimestampIds& ids, int32_t max_initial) {
    if (!want_ts) return;
    const int64_t ts = ids.timestamp_begin, n = ids.n_vocab;
    if (ids.no_timestamps >= 0 && ids.no_timestamps < n) block(row, ids.no_timestamps, ids.no_timestamps + 1);
    const size_t count = tokens.size();
    const bool last_ts = count > 0 && is_timestamp(tokens[count - 1], ids);
    // A missing token before the last counts as a timestamp, so a lone first timestamp is treated
    // like a finished pair and text has to follow.
    const bool penult_ts = count < 2 || is_timestamp(tokens[count - 2], ids);
    if (last_ts) {
        if (penult_ts) {
            block(row, ts, n);
        } else {
            // Only ids below eot are blocked, which leaves the end of the text and a second
            // timestamp possible.
            block(row, 0, std::min<int64_t>(ids.eot, n));
        }
    }
    for (size_t i = count; i-- > 0;) {
        if (!is_timestamp(tokens[i], ids)) continue;
        // After a closing timestamp the same time is allowed again, as the start of the next
        // segment; otherwise the next one must be later. With text after <|2.00|>, the first id
        // left open is <|2.02|>.
        const int64_t bound = int64_t(tokens[i]) + (last_ts && !penult_ts ? 0 : 1);
        block(row, ts, std::min(n, bound));
        break;
    }
    if (count == 0) {
        block(row, 0, ts);
        if (max_initial >= 0) block(row, ts + max_initial + 1, n);
    }
    // This has to come last, so that the mass counts only timestamps the rules above left open.
    force_timestamp_by_mass(row, ids);
}

int32_t argmax_logprob(const std::vector<float>& row, float* logprob) {
    const int32_t best = first_maximum(row);
    if (logprob != nullptr) {
        const double denominator = log_denominator(row, 1.0f);
        *logprob =
            std::isnan(denominator) || row.empty() ? kMinusInfinity : float(double(row[size_t(best)]) - denominator);
    }
    return best;
}

int32_t sample_token(const std::vector<float>& row, float temperature, std::mt19937& generator,
                     std::vector<double>* scratch) {
    if (temperature <= 0.0f) return first_maximum(row);
    const float m = finite_max(row, 0, row.size());
    if (!std::isfinite(m)) return 0;
    std::vector<double> local;
    std::vector<double>& w = scratch != nullptr ? *scratch : local;
    if (w.size() < row.size()) w.resize(row.size());
    // A reused scratch still holds the weights of an earlier row, and skipped entries below rely
    // on being 0.
    std::fill(w.begin(), w.begin() + std::ptrdiff_t(row.size()), 0.0);
    double sum = 0.0;
    for (size_t i = 0; i < row.size(); ++i) {
        if (!std::isfinite(row[i])) continue;
        w[i] = std::exp((double(row[i]) - double(m)) / double(temperature));
        sum += w[i];
    }
    if (sum <= 0.0) return first_maximum(row);
    // The order of the two draws decides the result for a given seed.
    const uint64_t a = generator(), b = generator();
    // The 32 bits of b and the top 21 of a form a 53-bit integer, scaled to a u from 0 to just
    // below 1.
    const double u = double((b << 21) + (a >> 11)) * 0x1p-53;
    const double r = u * sum;
    double c = 0.0;
    for (size_t i = 0; i < row.size(); ++i) {
        c += w[i];
        // The strict test means an entry of weight 0 is not picked here. Weights 1, 0, 0.5 with u
        // = 0.8 give r = 1.2, and the running sum first passes it at index 2.
        if (c > r) return int32_t(i);
    }
    return int32_t(row.size()) - 1;
}

float token_logprob(const std::vector<float>& row, int32_t id, float temperature) {
    if (id < 0 || size_t(id) >= row.size()) return kMinusInfinity;
    const float scale = temperature > 0.0f ? temperature : 1.0f;
    const double denominator = log_denominator(row, scale);
    if (std::isnan(denominator)) return kMinusInfinity;
    // The chosen entry gets the same scale as the denominator; a blocked id comes out as
    // -infinity.
    return float(double(scale * row[size_t(id)]) - denominator);
}

float no_speech_probability(const std::vector<float>& row, int32_t id) {
    if (id < 0 || size_t(id) >= row.size()) return 0.0f;
    const float m = finite_max(row, 0, row.size());
    if (!std::isfinite(m)) return 0.0f;
    const double s = exp_sum(row, 0, row.size(), m);
    if (s <= 0.0) return 0.0f;
    // Two equal entries and nothing else finite give s = 2 and a probability of 0.5.
    return float(std::exp(double(row[size_t(id)]) - double(m)) / s);
}

}  // namespace auralis::whisper
