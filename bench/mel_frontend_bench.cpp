// Log-mel features of 0.3 s, 10 s and 120 s of audio with the default
// model's front-end settings (128 bands, n_fft 512, 25 ms windows every
// 10 ms, pre-emphasis 0.97, zero padding, per-feature normalisation).
// Baseline in the same run: a plain single-thread loop of one radix-2
// transform per frame, with nothing else.
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "blocks/frontend/fft.h"
#include "blocks/frontend/mel_frontend.h"

namespace {

constexpr int32_t kSampleRate = 16000;

// Keeps the transforms of the baseline from being optimised away.
volatile double g_sink = 0.0;

auralis::MelFrontendConfig default_model_settings() {
    auralis::MelFrontendConfig config;
    config.pad_mode = "constant";
    return config;
}

std::vector<float> noise(size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float& v : x) v = uniform(rng);
    return x;
}

// One transform per frame of the same count and length, single thread.
double transforms_only(const std::vector<float>& x, const auralis::MelFrontendConfig& config, int repeats) {
    const size_t frames = x.size() / config.hop_length + 1;
    std::vector<std::complex<double>> buffer(static_cast<size_t>(config.n_fft));
    const double seconds = bench::best_of(repeats, [&] {
        for (size_t t = 0; t < frames; ++t) {
            for (int32_t i = 0; i < config.n_fft; ++i) {
                const size_t at = t * config.hop_length + i;
                buffer[i] = {at < x.size() ? x[at] : 0.0f, 0.0};
            }
            auralis::fft_radix2(buffer.data(), config.n_fft);
            g_sink = buffer[1].real();
        }
    });
    return seconds;
}

double features(const auralis::MelFrontend& fe, const std::vector<float>& x, int32_t threads, int repeats) {
    std::vector<float> out;
    int32_t mels = 0;
    int32_t frames = 0;
    return bench::best_of(repeats, [&] { fe.compute(x.data(), x.size(), out, mels, frames, threads, 0); });
}

}  // namespace

int main() {
    const auralis::MelFrontendConfig config = default_model_settings();
    const auralis::MelFrontend fe(config);
    double per_second_10 = 0.0;
    double per_second_120 = 0.0;
    for (double duration : {0.3, 10.0, 120.0}) {
        const std::vector<float> x = noise(static_cast<size_t>(duration * kSampleRate));
        const int repeats = duration > 60 ? 5 : 20;
        const double baseline = transforms_only(x, config, repeats);
        const double one = features(fe, x, 1, repeats);
        const double eight = features(fe, x, 8, repeats);
        char label[64];
        std::snprintf(label, sizeof label, "%.1f s audio", duration);
        const std::string name = label;
        bench::report(name + ": transforms only, 1 thread", baseline * 1e3, "ms");
        bench::report(name + ": log-mel, 1 thread", one * 1e3, "ms", baseline * 1e3);
        bench::report(name + ": log-mel, 8 threads", eight * 1e3, "ms", baseline * 1e3);
        bench::report(name + ": real-time factor, 8 threads", eight / duration, "x");
        if (duration == 10.0) {
            bench::report_target("10 s of audio with 8 threads (ms)", eight * 1e3, 10.0, true);
            per_second_10 = eight / duration;
        }
        if (duration == 120.0) per_second_120 = eight / duration;
    }
    bench::report("cost per audio second, 120 s against 10 s", per_second_120, "s/s", per_second_10);
    bench::report_target("linear growth: 120 s per-second cost / 10 s", per_second_120 / per_second_10, 1.5, true);
    return 0;
}
