/*
 * Turns rows of logits into token choices, confidences and log-probabilities in host memory. The
 * CTC collapse normalises each row in place, has the path function pick tokens by arg-maximum,
 * then exponentiates each new token's log-probability to score it. No state is kept between calls,
 * and CTC tokens are appended to whatever the caller's list holds.
 */
#include "blocks/decoding/greedy.h"

#include <algorithm>
#include <cmath>

namespace auralis {

int32_t argmax_f32(const float* values, int32_t n) {
    if (values == nullptr || n < 2) return 0;
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i) {
        // A NaN compares false, so it never replaces a number already held.
        if (values[i] > values[best] || (std::isnan(values[best]) && !std::isnan(values[i]))) best = i;
    }
    return best;
}

int32_t argmax_vector(const std::vector<float>& values) {
    return argmax_f32(values.data(), static_cast<int32_t>(values.size()));
}

float token_confidence(const float* logits, int32_t v, std::vector<float>& scratch) {
    if (v <= 1) return 1.0f;
    float m = logits[0];
    for (int32_t i = 1; i < v; ++i) m = std::max(m, logits[i]);
    scratch.resize(static_cast<size_t>(v));
    double total = 0.0;
    for (int32_t i = 0; i < v; ++i) {
        // With the maximum subtracted, the largest exponential is 1, so large finite logits cannot
        // overflow.
        scratch[size_t(i)] = std::exp(logits[i] - m);
        total += scratch[size_t(i)];
    }
    const float inverse = static_cast<float>(1.0 / total);
    double entropy = 0.0;
    for (int32_t i = 0; i < v; ++i) {
        const float q = inverse * scratch[size_t(i)];
        // The 1e-10 keeps the logarithm finite when q underflows to 0. Two equal logits give q =
        // 0.5 each, an entropy of ln 2 and a confidence of about 0.
        entropy -= double(q) * std::log(double(q) + 1e-10);
    }
    const double log_v = std::log(double(v));
    if (log_v <= 0.0) return 1.0f;
    return static_cast<float>(1.0 - entropy / log_v);
}

void log_softmax_row(float* row, int32_t n) {
    if (row == nullptr || n < 1) return;
    float m = row[0];
    for (int32_t i = 1; i < n; ++i) m = std::max(m, row[i]);
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) total += std::exp(double(row[i]) - m);
    const float shift = static_cast<float>(std::log(total) + m);
    for (int32_t i = 0; i < n; ++i) row[i] -= shift;
}

void ctc_greedy_path(const float* logits, int32_t frames, int32_t classes, int32_t blank,
                     std::vector<DecodedToken>& out) {
    // No class has index -1, so the first frame counts as a change.
    int32_t previous = -1;
    for (int32_t t = 0; t < frames; ++t) {
        const int32_t k = argmax_f32(logits + size_t(t) * size_t(classes), classes);
        if (k != previous && k != blank) out.push_back({k, 0.0f, t, 1});
        // Blanks are remembered too, so a blank separates repeats: with blank 0, the maxima 5 5 0
        // 5 give two tokens, at frames 0 and 3.
        previous = k;
    }
}

void ctc_greedy_collapse(std::vector<float>& logits, int32_t frames, int32_t classes, int32_t blank,
                         std::vector<DecodedToken>& out) {
    if (frames < 1 || classes < 1 || logits.size() < size_t(frames) * size_t(classes)) return;
    for (int32_t t = 0; t < frames; ++t) log_softmax_row(logits.data() + size_t(t) * size_t(classes), classes);
    // Entries already in the list are not rescored, as their frames need not refer to these
    // logits.
    const size_t first = out.size();
    ctc_greedy_path(logits.data(), frames, classes, blank, out);
    for (size_t i = first; i < out.size(); ++i) {
        out[i].confidence = std::exp(logits[size_t(out[i].frame) * size_t(classes) + size_t(out[i].id)]);
    }
}

}  // namespace auralis
