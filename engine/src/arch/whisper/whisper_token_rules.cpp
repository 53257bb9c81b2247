#include "arch/whisper/whisper_token_rules.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/decoding/greedy.h"

namespace auralis::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// ±infinity and NaN: every exponent bit set.
bool finite_bits(float v) { return (std::bit_cast<uint32_t>(v) & 0x7F800000u) != 0x7F800000u; }

void block(float* row, int32_t from, int32_t to) {
    for (int32_t i = std::max(from, 0); i < to; ++i) row[i] = kNegInf;
}

float finite_max(const float* row, int32_t from, int32_t to) {
    float m = kNegInf;
    bool any = false;
    for (int32_t i = from; i < to; ++i) {
        if (finite_bits(row[i]) && (!any || row[i] > m)) {
            m = row[i];
            any = true;
        }
    }
    return any ? m : kNegInf;
}

// The sum of exp(scale * l − m) over the finite entries.
double exp_sum(const float* row, int32_t n, float m, float scale = 1.0f) {
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const float v = row[i] * scale;
        if (finite_bits(v)) s += std::exp(double(v) - double(m));
    }
    return s;
}

bool is_timestamp(int32_t id, const TimestampRules& r) { return id >= r.timestamp_begin && id < r.n_vocab; }

// When the timestamps together outweigh the best text token, only a
// timestamp may come.
void force_timestamp_by_mass(float* row, const TimestampRules& r) {
    const int32_t ts = r.timestamp_begin;
    if (ts <= 0) return;
    const float m = finite_max(row, ts, r.n_vocab);
    float mass = kNegInf;
    if (finite_bits(m)) {
        double s = 0.0;
        for (int32_t i = ts; i < r.n_vocab; ++i) {
            if (finite_bits(row[i])) s += std::exp(double(row[i]) - double(m));
        }
        if (s > 0.0) mass = float(std::log(s) + double(m));
    }
    float best_text = kNegInf;
    for (int32_t i = 0; i < ts && i < r.n_vocab; ++i) best_text = std::max(best_text, row[i]);
    if (mass > best_text) block(row, 0, std::min(ts, r.n_vocab));
}

}  // namespace

void apply_timestamp_rules(float* row, const std::vector<int32_t>& tokens, const TimestampRules& r) {
    if (!r.want_ts) return;
    const int32_t ts = r.timestamp_begin, n = r.n_vocab;
    if (r.no_timestamps_id >= 0 && r.no_timestamps_id < n) row[r.no_timestamps_id] = kNegInf;
    const size_t count = tokens.size();
    const bool last_ts = count > 0 && is_timestamp(tokens.back(), r);
    const bool penult_ts = count < 2 || is_timestamp(tokens[count - 2], r);
    if (last_ts) {
        if (penult_ts) {
            block(row, ts, n);
        } else {
            block(row, 0, std::min(r.eot, n));
        }
    }
    for (size_t i = count; i-- > 0;) {
        if (!is_timestamp(tokens[i], r)) continue;
        const int32_t bound = tokens[i] + ((last_ts && !penult_ts) ? 0 : 1);
        block(row, ts, std::min(n, bound));
        break;
    }
    if (count == 0) {
        block(row, 0, std::min(ts, n));
        if (r.max_initial_index >= 0) block(row, ts + r.max_initial_index + 1, n);
    }
    force_timestamp_by_mass(row, r);
}

int32_t argmax_logprob(const float* row, int32_t n_vocab, float* logprob) {
    const int32_t best = argmax_f32(row, n_vocab);
    if (logprob != nullptr) {
        const float m = finite_max(row, 0, n_vocab);
        const double s = finite_bits(m) ? exp_sum(row, n_vocab, m) : 0.0;
        *logprob = s > 0.0 ? float(double(row[best]) - (std::log(s) + double(m))) : kNegInf;
    }
    return best;
}

int32_t sample_token(const float* row, int32_t n_vocab, float temperature, std::mt19937& rng,
                     std::vector<double>* scratch) {
    if (temperature <= 0.0f) return argmax_f32(row, n_vocab);
    const float m = finite_max(row, 0, n_vocab);
    if (!finite_bits(m)) return 0;
    std::vector<double> local;
    std::vector<double>& w = scratch != nullptr ? *scratch : local;
    if (w.size() < size_t(n_vocab)) w.resize(size_t(n_vocab));
    std::fill(w.begin(), w.begin() + n_vocab, 0.0);
    double total = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        if (finite_bits(row[i])) total += (w[size_t(i)] = std::exp((double(row[i]) - double(m)) / double(temperature)));
    }
    if (total <= 0.0) return argmax_f32(row, n_vocab);
    const uint64_t a = rng(), b = rng();
    const double u = double((b << 21) + (a >> 11)) * 0x1p-53;
    const double r = u * total;
    double c = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        c += w[size_t(i)];
        if (c > r) return i;
    }
    return n_vocab - 1;
}

float token_logprob(const float* row, int32_t n_vocab, int32_t id, float temperature) {
    if (id < 0 || id >= n_vocab) return kNegInf;
    const float s = temperature > 0.0f ? temperature : 1.0f;
    float m = kNegInf;
    bool any = false;
    for (int32_t i = 0; i < n_vocab; ++i) {
        const float v = row[i] * s;
        if (finite_bits(v) && (!any || v > m)) {
            m = v;
            any = true;
        }
    }
    if (!any) return kNegInf;
    const double sum = exp_sum(row, n_vocab, m, s);
    if (sum <= 0.0) return kNegInf;
    return float(double(s * row[id]) - (std::log(sum) + double(m)));
}

double softmax_probability(const float* row, int32_t n_vocab, int32_t id) {
    if (id < 0 || id >= n_vocab) return 0.0;
    const float m = finite_max(row, 0, n_vocab);
    if (!finite_bits(m)) return 0.0;
    const double sum = exp_sum(row, n_vocab, m);
    if (sum <= 0.0 || !finite_bits(row[id])) return 0.0;
    return std::exp(double(row[id]) - double(m)) / sum;
}

float whisper_compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab) {
    if (tokens.empty()) return 0.0f;
    const size_t width = n_vocab < 2 ? 1 : size_t(std::floor(std::log2(double(n_vocab)) / 8.0)) + 1;
    std::vector<Bytef> packed(tokens.size() * width);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const auto id = uint32_t(tokens[i]);
        for (size_t b = 0; b < width; ++b) packed[i * width + b] = Bytef(b < 4 ? (id >> (8 * b)) & 0xFF : 0);
    }
    uLongf size = compressBound(uLong(packed.size()));
    std::vector<Bytef> deflated(size);
    if (compress2(deflated.data(), &size, packed.data(), uLong(packed.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        size == 0) {
        return 0.0f;
    }
    return float(double(packed.size()) / double(size));
}

}  // namespace auralis::whisper
