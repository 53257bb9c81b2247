// The front ends' transforms against a naive long-double DFT on random
// input, their known small cases, and the scratch the recursion may use.
#include "blocks/frontend/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "fft_reference.h"

namespace {

using auralis::dft_naive;
using auralis::fft_radix2;
using auralis::fft_recursive;

// Compares each transform with the naive DFT on seeded random input, so a failure repeats.
// Twiddles holds the cosine and sine of 2 pi j / N, where N may be a multiple of the transformed
// length. spectrum_error reduces two spectra to the worst deviation, which is held to a bound that
// grows with the length, and the peak, which is only printed for scale. run_recursive adds checks
// of the memory fft_recursive touches.
struct Twiddles {
    std::vector<float> cos_table;
    std::vector<float> sin_table;
    explicit Twiddles(int32_t N) : cos_table(N), sin_table(N) {
        for (int32_t j = 0; j < N; ++j) {
            cos_table[j] = static_cast<float>(std::cos(2.0 * M_PI * j / N));
            sin_table[j] = static_cast<float>(std::sin(2.0 * M_PI * j / N));
        }
    }
};

// Largest |a - b| over the spectrum, and the largest |b|.
template <typename C>
std::pair<double, double> spectrum_error(const std::vector<C>& got, const std::vector<fft_reference::Complex>& want) {
    double worst = 0.0;
    double peak = 0.0;
    // The loop follows want, so got must hold at least as many bins. Deviations stay absolute,
    // because a relative error would blow up on bins near zero.
    for (size_t k = 0; k < want.size(); ++k) {
        const std::complex<double> g(got[k].real(), got[k].imag());
        const std::complex<double> w(static_cast<double>(want[k].real()), static_cast<double>(want[k].imag()));
        worst = std::max(worst, std::abs(g - w));
        peak = std::max(peak, std::abs(w));
    }
    return {worst, peak};
}

// fft_recursive with its documented buffers (2n inputs, 4n outputs), plus a
// guard zone after each that must stay untouched.
std::vector<std::complex<float>> run_recursive(const std::vector<float>& x, const Twiddles& tw, int32_t N) {
    const size_t n = x.size();
    // A whole number that float holds exactly, so an untouched cell can be tested with plain
    // equality.
    constexpr float kGuard = 12345.0f;
    constexpr size_t kGuardLength = 64;
    // The scratch half also starts out as the guard value and not as zeros, so a transform that
    // relies on cleared scratch gives wrong bins. With n = 100 the input has 264 cells, of which
    // 200 to 263 must stay untouched; the output guards are 400 to 463.
    std::vector<float> input(2 * n + kGuardLength, kGuard);
    std::copy(x.begin(), x.end(), input.begin());
    std::vector<std::complex<float>> out(4 * n + kGuardLength, {kGuard, kGuard});
    fft_recursive(input.data(), static_cast<int32_t>(n), tw.cos_table.data(), tw.sin_table.data(), N, out.data());
    for (size_t i = 2 * n; i < input.size(); ++i) EXPECT_EQ(input[i], kGuard) << "input guard " << i - 2 * n;
    for (size_t i = 4 * n; i < out.size(); ++i) {
        EXPECT_EQ(out[i], std::complex<float>(kGuard, kGuard)) << "output guard " << i - 4 * n;
    }
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(input[i], x[i]) << "the input itself is kept at " << i;
    // The spectrum is in the first n outputs; the rest is scratch and guard.
    out.resize(n);
    return out;
}

TEST(FftRadix2, MatchesNaiveDftOnRandomInput) {
    for (int32_t n : {1, 2, 4, 8, 16, 32, 64, 256, 512, 1024}) {
        SCOPED_TRACE(n);
        // Real and imaginary parts come from different seeds, so exchanging them would change the
        // result.
        const std::vector<float> re = fft_reference::random_signal(n, 100 + n);
        const std::vector<float> im = fft_reference::random_signal(n, 200 + n);
        std::vector<std::complex<double>> a(n);
        std::vector<std::complex<long double>> x(n);
        for (int32_t i = 0; i < n; ++i) {
            // Float to double and to long double is exact, so both transforms get the same input.
            a[i] = {re[i], im[i]};
            x[i] = {re[i], im[i]};
        }
        fft_radix2(a.data(), n);
        const auto [worst, peak] = spectrum_error(a, fft_reference::naive_dft(x));
        // The work is done in double, so the bound is far tighter than the float tests' 2e-6 * n:
        // about 1e-10 at n = 1024.
        EXPECT_LE(worst, 1e-13 * n) << "peak " << peak;
    }
}

TEST(FftRadix2, KnownSmallTransforms) {
    struct Case {
        std::vector<std::complex<double>> input;
        std::vector<std::complex<double>> expected;
    };
    // The shifted impulse fixes the sign of the exponent: exp(-2 pi i k / 4) gives 1, -i, -1, i,
    // while the opposite sign would swap bins 1 and 3. The constant 1 + i adds up to 4 + 4i in bin
    // 0 and cancels elsewhere.
    const std::vector<Case> cases = {
        {{{1, 0}, {0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {1, 0}, {1, 0}, {1, 0}}},
        {{{0, 0}, {1, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, -1}, {-1, 0}, {0, 1}}},
        {{{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {{4, 4}, {0, 0}, {0, 0}, {0, 0}}},
        {{{3, -2}}, {{3, -2}}},
    };
    for (const Case& c : cases) {
        std::vector<std::complex<double>> a = c.input;
        fft_radix2(a.data(), static_cast<int32_t>(a.size()));
        for (size_t k = 0; k < a.size(); ++k) {
            EXPECT_NEAR(a[k].real(), c.expected[k].real(), 1e-15) << k;
            EXPECT_NEAR(a[k].imag(), c.expected[k].imag(), 1e-15) << k;
        }
    }
}

TEST(FftRecursive, MatchesNaiveDftOnRandomInputAndStaysInsideItsScratch) {
    // Lengths with several even/odd levels, odd ends of different sizes, and
    // sub-lengths of a longer table (n divides N at every level).
    struct Case {
        int32_t n;
        int32_t N;
    };
    // 400 halves four times, through 200, 100 and 50, to an odd 25, while 401 is odd at once. In
    // {25, 400} the table is 16 times finer than the transform needs, so its entries must be taken
    // 16 apart.
    const std::vector<Case> cases = {{1, 1},   {2, 2},   {3, 3},     {5, 5},     {6, 6},     {12, 12},
                                     {25, 25}, {50, 50}, {100, 100}, {400, 400}, {401, 401}, {480, 480},
                                     {56, 56}, {6, 24},  {25, 400},  {100, 400}, {200, 400}, {3, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " N=" << c.N);
        const Twiddles tw(c.N);
        const std::vector<float> x = fft_reference::random_signal(c.n, 300 + c.n);
        const std::vector<std::complex<float>> got = run_recursive(x, tw, c.N);
        const auto [worst, peak] = spectrum_error(got, fft_reference::naive_dft(x));
        EXPECT_LE(worst, 2e-6 * c.n + 1e-6) << "peak " << peak;
    }
}

TEST(FftRecursive, LengthOneIsTheSampleItself) {
    const Twiddles tw(1);
    const std::vector<std::complex<float>> got = run_recursive({0.75f}, tw, 1);
    EXPECT_EQ(got[0], std::complex<float>(0.75f, 0.0f));
}

TEST(FftRecursive, CosineOfPeriodEightyPeaksAtBinsFiveAnd395) {
    constexpr int32_t N = 400;
    const Twiddles tw(N);
    std::vector<float> x(N);
    for (int32_t i = 0; i < N; ++i) x[i] = static_cast<float>(std::cos(2.0 * M_PI * 5.0 * i / N));
    const std::vector<std::complex<float>> got = run_recursive(x, tw, N);
    for (int32_t k = 0; k < N; ++k) {
        const double magnitude = std::abs(std::complex<double>(got[k].real(), got[k].imag()));
        // Five whole periods fit into 400 samples. A real cosine splits evenly between bin 5 and
        // its mirror 400 - 5 = 395, each with N / 2 = 200.
        if (k == 5 || k == 395) {
            EXPECT_NEAR(magnitude, 200.0, 1e-3) << k;
        } else {
            EXPECT_LT(magnitude, 1e-3) << k;
        }
    }
}

TEST(DftNaive, MatchesNaiveDftWithFullAndStridedTables) {
    struct Case {
        int32_t n;
        int32_t N;
    };
    // With n = 25 and N = 400 the angle index j * k * 16 reaches 24 * 24 * 16 = 9216, so it has to
    // wrap modulo N. {9, 27} checks a stride of 3.
    for (const Case& c : std::vector<Case>{{1, 1}, {7, 7}, {25, 25}, {25, 400}, {5, 400}, {9, 27}}) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " N=" << c.N);
        const Twiddles tw(c.N);
        const std::vector<float> x = fft_reference::random_signal(c.n, 500 + c.n);
        std::vector<std::complex<float>> out(c.n);
        dft_naive(x.data(), c.n, tw.cos_table.data(), tw.sin_table.data(), c.N, out.data());
        const auto [worst, peak] = spectrum_error(out, fft_reference::naive_dft(x));
        EXPECT_LE(worst, 2e-6 * c.n) << "peak " << peak;
    }
}

TEST(PowerOfTwo, RecognisesOnlyPositivePowers) {
    struct Case {
        int32_t n;
        bool expected;
    };
    // 1 << 30 is the largest power of two an int32_t holds. Zero needs its own case, because the
    // usual test n & (n - 1) == 0 accepts it.
    for (const Case& c : std::vector<Case>{
             {1, true}, {2, true}, {512, true}, {1 << 30, true}, {0, false}, {-4, false}, {400, false}, {3, false}}) {
        EXPECT_EQ(auralis::is_power_of_two(c.n), c.expected) << c.n;
    }
}

}  // namespace
