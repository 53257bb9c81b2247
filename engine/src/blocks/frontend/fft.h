// Forward discrete Fourier transforms of the host-side audio front ends:
// X[k] = sum_j x[j] * exp(-2*pi*i*j*k/n), without scaling.
//
//  - fft_radix2: in-place iterative radix-2 transform in double precision,
//    for power-of-two lengths (the log-mel and Kaldi filterbank front ends);
//  - fft_recursive: even/odd recursion over real input in single precision
//    for other lengths (n_fft = 400 = 2^4 * 25), ending in dft_naive at odd
//    lengths. It evaluates no cosine or sine: the twiddles come from tables
//    of length N built once at load time.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace auralis {

// True when n is a positive power of two.
bool is_power_of_two(int32_t n);

// Transforms a[0..n) in place; n is a power of two (n = 1 leaves a as it is).
void fft_radix2(std::complex<double>* a, int32_t n);

// The tables of a transform of length n: cos_table[j] = cos(2*pi*j/n) and
// sin_table[j] = sin(2*pi*j/n) for j < n, evaluated in double and stored as
// floats.
void twiddle_tables(int32_t n, std::vector<float>& cos_table, std::vector<float>& sin_table);

// Transforms the n real values x into n complex values out.
// cos_table[j] = cos(2*pi*j/N), sin_table[j] = sin(2*pi*j/N) for j < N, and n
// divides N at every level of the recursion (n = N at the top). The routine
// uses the memory after x (n more values) and after out (3*n more complex
// values) as scratch: x must hold 2*n values and out 4*n complex values.
void fft_recursive(float* x, int32_t n, const float* cos_table, const float* sin_table, int32_t N,
                   std::complex<float>* out);

// Plain transform of n real values with the same tables; N is a multiple of n.
void dft_naive(const float* x, int32_t n, const float* cos_table, const float* sin_table, int32_t N,
               std::complex<float>* out);

}  // namespace auralis
