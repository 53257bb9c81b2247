// A plain greedy Whisper decoder over the reference model: the suppression
// and timestamp rules of a row written from their statement, and the tokens
// it picks while its best logit leads the next by a clear margin.
//
// Header-only: every test program is a single source file.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "arch/whisper/whisper_hparams.h"
#include "whisper_fixture.h"
#include "whisper_reference.h"

namespace whisper_greedy {

namespace aw = auralis::whisper;
using Row = std::vector<double>;

inline constexpr double kMargin = 1e-3;
inline constexpr double kNegInf = -std::numeric_limits<double>::infinity();

inline void block(Row& row, int64_t from, int64_t to) {
    for (int64_t i = std::max<int64_t>(from, 0); i < std::min<int64_t>(to, int64_t(row.size())); ++i) {
        row[size_t(i)] = kNegInf;
    }
}

inline bool is_time(int32_t token, const whisper_fixture::TokenIds& ids) { return token >= ids.timestamp_begin; }

// The rules of a row given the tokens chosen so far in the attempt.
inline void rule(Row& row, const std::vector<int32_t>& chosen, bool want_ts, const aw::WhisperHparams& hp,
                 const whisper_fixture::TokenIds& ids, int32_t max_initial) {
    for (const int32_t id : hp.suppress_tokens) block(row, id, id + 1);
    if (chosen.empty()) {
        for (const int32_t id : hp.begin_suppress_tokens) block(row, id, id + 1);
    }
    if (!want_ts) return;
    const int64_t begin = ids.timestamp_begin, n = int64_t(row.size());
    block(row, ids.nots, ids.nots + 1);
    const size_t k = chosen.size();
    if (k > 0 && is_time(chosen[k - 1], ids)) {
        const bool pair = k < 2 || is_time(chosen[k - 2], ids);
        if (pair) {
            block(row, begin, n);  // two in a row: text next
        } else {
            block(row, 0, ids.eot);  // a timestamp after text: another, or eot
        }
    }
    int32_t last_time = -1;
    for (const int32_t t : chosen) {
        if (is_time(t, ids)) last_time = t;
    }
    if (last_time >= 0) {
        const bool closing = k > 0 && is_time(chosen[k - 1], ids) && !(k < 2 || is_time(chosen[k - 2], ids));
        block(row, begin, closing ? last_time : last_time + 1);
    }
    if (k == 0) {
        block(row, 0, begin);
        block(row, begin + max_initial + 1, n);
    }
    double top = kNegInf;
    for (const double v : row) top = std::max(top, v);
    double total = 0.0;
    for (const double v : row) total += std::exp(v - top);
    const double lse = top + std::log(total);
    double time_mass = 0.0, best_text = kNegInf;
    for (int64_t i = 0; i < n; ++i) {
        const double lp = row[size_t(i)] - lse;
        if (i >= begin) {
            time_mass += std::exp(lp);
        } else {
            best_text = std::max(best_text, lp);
        }
    }
    if (std::log(time_mass) > best_text) block(row, 0, begin);
}

// Greedy tokens from the reference while the margin holds, at most `limit`.
inline std::vector<int32_t> reference_greedy(const whisper_reference::Model& reference,
                                             const whisper_reference::Values& enc, const std::vector<int32_t>& prompt,
                                             bool want_ts, const aw::WhisperHparams& hp, int32_t max_initial,
                                             size_t limit) {
    const whisper_fixture::Description& d = reference.description();
    std::vector<int32_t> history = prompt, chosen;
    while (chosen.size() < limit) {
        Row row = reference.last_logits(history, enc);
        rule(row, chosen, want_ts, hp, d.ids, max_initial);
        const auto best = std::max_element(row.begin(), row.end());
        const int32_t token = int32_t(best - row.begin());
        double second = kNegInf;
        for (size_t i = 0; i < row.size(); ++i) {
            if (int32_t(i) != token) second = std::max(second, row[i]);
        }
        if (*best - second < kMargin) break;
        if (token == d.ids.eot) break;
        chosen.push_back(token);
        history.push_back(token);
    }
    return chosen;
}

}  // namespace whisper_greedy
