/*
 * Computes forward Fourier transforms in two ways. The radix-2 routine reorders its input by bit
 * reversal, then merges blocks of doubling length in place. The recursive routine splits real
 * input into even and odd samples until the length is odd, sums that directly, and merges the
 * halves with twiddles from tables that must be filled beforehand for the full length N.
 */
#include "blocks/frontend/fft.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace auralis {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Keeps j as the bit reversal of i by adding one from the top bit downwards: leading ones are
// cleared and the carry lands on the first zero. For n = 8 the order becomes 0 4 2 6 1 5 3 7.
void bit_reverse_permute(std::complex<double>* a, int32_t n) {
    int32_t j = 0;
    for (int32_t i = 1; i < n; ++i) {
        int32_t bit = n >> 1;
        while (j & bit) {
            j ^= bit;
            bit >>= 1;
        }
        j ^= bit;
        // Each pair is met twice, so the test swaps it once; a second swap would undo the first.
        if (i < j) std::swap(a[i], a[j]);
    }
}

}  // namespace

void twiddle_tables(int32_t n, std::vector<float>& cos_table, std::vector<float>& sin_table) {
    cos_table.resize(static_cast<size_t>(std::max(n, 0)));
    sin_table.resize(cos_table.size());
    for (int32_t j = 0; j < n; ++j) {
        const double angle = kTwoPi * j / n;
        cos_table[size_t(j)] = static_cast<float>(std::cos(angle));
        sin_table[size_t(j)] = static_cast<float>(std::sin(angle));
    }
}

bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

void fft_radix2(std::complex<double>* a, int32_t n) {
    if (n <= 1) return;
    bit_reverse_permute(a, n);
    // Complex products are written out: std::complex's operator* checks for
    // infinities and NaNs on every call, which would dominate the loop.
    for (int32_t len = 2; len <= n; len <<= 1) {
        const double theta = -kTwoPi / len;
        const double step_re = std::cos(theta);
        const double step_im = std::sin(theta);
        const int32_t half = len / 2;
        for (int32_t s = 0; s < n; s += len) {
            double w_re = 1.0;
            double w_im = 0.0;
            for (int32_t k = 0; k < half; ++k) {
                const std::complex<double> u = a[s + k];
                const std::complex<double> b = a[s + k + half];
                const std::complex<double> v(b.real() * w_re - b.imag() * w_im, b.real() * w_im + b.imag() * w_re);
                a[s + k] = u + v;
                a[s + k + half] = u - v;
                // The new real part waits in next_re because the next line still needs the old
                // w_re.
                const double next_re = w_re * step_re - w_im * step_im;
                w_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
            }
        }
    }
}

void dft_naive(const float* x, int32_t n, const float* cos_table, const float* sin_table, int32_t N,
               std::complex<float>* out) {
    // The tables cover N steps of the circle, so N = 400 with n = 25 uses every 16th entry.
    const int64_t stride = N / n;
    for (int32_t j = 0; j < n; ++j) {
        const int64_t c = j * stride;
        float re = 0.0f;
        float im = 0.0f;
        for (int32_t k = 0; k < n; ++k) {
            // Twiddles repeat after N entries, so the remainder stays inside the tables; the
            // product is taken in 64 bits because it can outgrow 32.
            const int64_t idx = (c * k) % N;
            re += x[k] * cos_table[idx];
            im -= x[k] * sin_table[idx];
        }
        out[j] = std::complex<float>(re, im);
    }
}

void fft_recursive(float* x, int32_t n, const float* cos_table, const float* sin_table, int32_t N,
                   std::complex<float>* out) {
    if (n == 1) {
        out[0] = std::complex<float>(x[0], 0.0f);
        return;
    }
    if (n % 2 == 1) {
        dft_naive(x, n, cos_table, sin_table, N, out);
        return;
    }
    const int32_t half = n / 2;
    float* sub_in = x + n;
    std::complex<float>* even = out + n;
    std::complex<float>* odd = even + half;

    // The order matters: the even half's recursion uses the memory from `odd` onwards as scratch,
    // so it must finish before the odd half is written. The odd half's own scratch lies behind
    // both results, and sub_in is free again once `even` is complete.
    for (int32_t i = 0; i < half; ++i) sub_in[i] = x[2 * i];
    fft_recursive(sub_in, half, cos_table, sin_table, N, even);
    for (int32_t i = 0; i < half; ++i) sub_in[i] = x[2 * i + 1];
    fft_recursive(sub_in, half, cos_table, sin_table, N, odd);

    const int32_t stride = N / n;
    for (int32_t k = 0; k < half; ++k) {
        const float c = cos_table[stride * k];
        const float s = sin_table[stride * k];
        const std::complex<float> o = odd[k];
        // The tables hold positive sines, so this writes out odd[k] * (c - i*s), the sign of a
        // forward transform.
        const std::complex<float> t(o.real() * c + o.imag() * s, o.imag() * c - o.real() * s);
        out[k] = even[k] + t;
        out[k + half] = even[k] - t;
    }
}

}  // namespace auralis
