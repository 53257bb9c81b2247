// Plain double-precision multi-head attention and a relative error measure,
// written from the math with obvious loops, shared by the SAN-M and the
// encoder-decoder attention tests. Layouts follow conformer_reference.h:
// frames of width D are stored frame-major, the heads side by side in a frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "conformer_reference.h"

namespace ref {

// Queries q [D, Tq] against keys k and values v [D, Tkv]: for every head,
// softmax over the keys of scale * (q · k + mask(i, j)) with scale
// 1 / sqrt(D / heads), times v. Returns [D, Tq]. (The conformer's attention
// core without its position term.)
inline Values multi_head_attention(const Values& q, const Values& k, const Values& v, int64_t d, int64_t heads,
                                   const std::function<double(int64_t, int64_t)>& mask = {}) {
    const Values zeros(size_t(d), 0.0);
    auto no_position = [](int64_t, int64_t) -> int64_t { return 0; };
    auto additive = [&mask](int64_t i, int64_t j) { return mask ? mask(i, j) : 0.0; };
    return attention_core(q, k, v, zeros, zeros, zeros, d, heads, no_position, additive);
}

// rms(got - want) / rms(want); infinite on a length mismatch or a NaN.
inline double relative_rms(const std::vector<float>& got, const Values& want) {
    if (got.size() != want.size() || want.empty()) return std::numeric_limits<double>::infinity();
    double error = 0.0, norm = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double diff = double(got[i]) - want[i];
        error += diff * diff;
        norm += want[i] * want[i];
    }
    const double ratio = std::sqrt(error / std::max(norm, 1e-300));
    return std::isnan(ratio) ? std::numeric_limits<double>::infinity() : ratio;
}

inline double relative_rms(const std::vector<float>& got, const std::vector<float>& want) {
    return relative_rms(got, Values(want.begin(), want.end()));
}

}  // namespace ref
