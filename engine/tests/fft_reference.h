// Plain references for the front-end tests: a naive long-double DFT written
// straight from its definition, and reproducible random signals.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace fft_reference {

using Complex = std::complex<long double>;

// X[k] = sum_j x[j] exp(-2 pi i j k / n) for k < bins (all n by default),
// with every angle reduced exactly (j k mod n) and its cosine and sine taken
// in long double.
template <typename Sample>
std::vector<Complex> naive_dft(const std::vector<Sample>& x, size_t bins = 0) {
    const size_t n = x.size();
    if (bins == 0 || bins > n) bins = n;
    const long double two_pi = 6.283185307179586476925286766559L;
    std::vector<Complex> unit(n);
    for (size_t r = 0; r < n; ++r) {
        const long double angle = -two_pi * static_cast<long double>(r) / static_cast<long double>(n);
        unit[r] = Complex(std::cos(angle), std::sin(angle));
    }
    std::vector<Complex> out(bins);
    for (size_t k = 0; k < bins; ++k) {
        // The products written out in real sums: the library's general
        // complex multiplication, which guards infinities, is many times
        // slower and these sums dominate the front-end tests.
        long double re = 0, im = 0;
        size_t r = 0;  // j k mod n, stepped rather than divided
        for (size_t j = 0; j < n; ++j) {
            const long double a = std::real(x[j]), b = std::imag(x[j]);
            const long double c = unit[r].real(), d = unit[r].imag();
            re += a * c - b * d;
            im += a * d + b * c;
            r += k;
            if (r >= n) r -= n;
        }
        out[k] = Complex(re, im);
    }
    return out;
}

// |X[k]|^2 for k <= n/2 of a real frame.
inline std::vector<double> naive_power(const std::vector<double>& frame) {
    const std::vector<Complex> spectrum = naive_dft(frame, frame.size() / 2 + 1);
    std::vector<double> power(frame.size() / 2 + 1);
    for (size_t k = 0; k < power.size(); ++k) power[k] = static_cast<double>(std::norm(spectrum[k]));
    return power;
}

// n values uniform in [-scale, scale].
inline std::vector<float> random_signal(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> x(n);
    for (float& v : x) v = uniform(rng);
    return x;
}

// A sine of `hz` at `sample_rate`, amplitude `amplitude`.
inline std::vector<float> tone(size_t n, double hz, int32_t sample_rate, double amplitude = 0.5) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / sample_rate));
    }
    return x;
}

}  // namespace fft_reference
