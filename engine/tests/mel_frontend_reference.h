// A plain reference of the log-mel computation, written from the formulas
// with obvious loops in double precision and a long-double DFT: its own
// window, its own Slaney filterbank, padding, spectra, logarithm and
// normalisation. Only ready tables given in the configuration are taken over.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "blocks/frontend/mel_frontend_config.h"
#include "fft_reference.h"

namespace mel_reference {

// The number of frames is also the row stride of the values, so a result cut to fewer frames has
// to be packed again, as log_mel does for its kept frames.
struct Features {
    std::vector<double> values;  // band-major: values[m * frames + t]
    int32_t mels = 0;
    int32_t frames = 0;
};

// The analysis window over n_fft samples.
inline std::vector<double> window(const auralis::MelFrontendConfig& c) {
    std::vector<double> w(c.n_fft, 0.0);
    // The window is centred in the transform: n_fft 512 with 400 samples gives offset 56 and
    // entries 56 to 455. An odd slack leaves the extra zero at the end.
    const int32_t offset = (c.n_fft - c.win_length) / 2;
    for (int32_t i = 0; i < c.win_length; ++i) {
        if (!c.window_values.empty()) {
            // Needs at least win_length given values. Without padding they start at entry 0,
            // because the frame count there only ensures that win_length samples from the frame's
            // start lie inside the clip.
            w[(c.pad_mode == "none" ? 0 : offset) + i] = c.window_values[i];
        } else if (c.window == "hamming_periodic") {
            w[offset + i] = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / c.win_length);
        } else if (c.window == "hann_periodic") {
            w[offset + i] = 0.5 * (1.0 - std::cos(2.0 * M_PI * i / c.win_length));
        } else {
            // Every other window name ends here, plain "hamming" included. Dividing by win_length
            // - 1 makes the first and last samples both zero, and needs a window of two samples or
            // more.
            w[offset + i] = 0.5 * (1.0 - std::cos(2.0 * M_PI * i / (c.win_length - 1)));
        }
    }
    return w;
}

// Linear below 1000 Hz and logarithmic above, meeting at mel 15: 500 Hz gives 7.5, and 6400 Hz
// gives 15 + 27 = 42.
inline double slaney_mel(double hz) {
    return hz < 1000.0 ? 3.0 * hz / 200.0 : 15.0 + 27.0 * std::log(hz / 1000.0) / std::log(6.4);
}

// Inverse of slaney_mel, with the same joint at mel 15: 7.5 gives 500 Hz and 42 gives 6400 Hz.
inline double slaney_hz(double mel) {
    return mel < 15.0 ? 200.0 * mel / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0);
}

// Triangles between Slaney-mel-spaced edges, each of area 1 (2 / width).
inline std::vector<double> filterbank(const auralis::MelFrontendConfig& c) {
    const int32_t bins = c.n_fft / 2 + 1;
    if (!c.mel_filterbank.empty()) return {c.mel_filterbank.begin(), c.mel_filterbank.end()};
    std::vector<double> fb(static_cast<size_t>(c.num_mels) * bins, 0.0);
    const double lo = slaney_mel(c.f_min);
    // The bands share num_mels + 2 edges, hence num_mels + 1 steps; band m spans edges m to m + 2
    // and overlaps its neighbours.
    const double step = (slaney_mel(c.f_max) - lo) / (c.num_mels + 1);
    for (int32_t m = 0; m < c.num_mels; ++m) {
        const double left = slaney_hz(lo + m * step);
        const double centre = slaney_hz(lo + (m + 1) * step);
        const double right = slaney_hz(lo + (m + 2) * step);
        for (int32_t k = 0; k < bins; ++k) {
            const double f = static_cast<double>(k) * c.sample_rate / c.n_fft;
            const double rise = (f - left) / (centre - left);
            const double fall = (right - f) / (right - centre);
            // The smaller slope forms the triangle and turns negative outside it, where the weight
            // becomes 0. With edges 0, 754.094 and 1688.908 Hz, the bin at 1000 Hz has rise 1.326
            // and fall 0.737, so its weight is 0.737 * 2 / 1688.908, about 8.73e-4.
            fb[static_cast<size_t>(m) * bins + k] = std::max(0.0, std::min(rise, fall)) * 2.0 / (right - left);
        }
    }
    return fb;
}

inline double log_of(const auralis::MelFrontendConfig& c, double e) {
    if (c.normalize == "sentence_mean") {
        // Without a configured clamp the floor is the float nearest 1e-10, widened to double,
        // which differs slightly from the double literal used in the next branch.
        const double floor_value = c.log_clamp_min > 0.0f ? c.log_clamp_min : static_cast<double>(1e-10f);
        return 10.0 * std::log10(std::max(e, floor_value));
    }
    // These two modes use a fixed floor; log_clamp_min has no effect on them.
    if (c.normalize == "per_utterance" || c.normalize == "global") return std::log10(std::max(e, 1e-10));
    if (c.log_clamp_min > 0.0f) return std::log(std::max(e, static_cast<double>(c.log_clamp_min)));
    // The added 2^-24 keeps silence finite: an energy of 0 gives about -16.64.
    return std::log(e + std::ldexp(1.0, -24));
}

// nullopt where the front end must refuse the clip.
inline std::optional<Features> log_mel(const auralis::MelFrontendConfig& c, const std::vector<float>& x,
                                       int32_t frames_out = 0) {
    const std::vector<double> analysis = window(c);
    const std::vector<double> weights = filterbank(c);
    const int64_t n = static_cast<int64_t>(x.size());
    const int64_t hop = c.hop_length;
    const int64_t win = c.win_length;
    const int64_t n_fft = c.n_fft;
    const int64_t half = n_fft / 2;
    const bool no_padding = c.pad_mode == "none";
    const bool zero_padding = c.pad_mode == "constant";
    const bool reflect = !no_padding && !zero_padding;

    int64_t frames = 0;
    if (no_padding) {
        // Only whole windows count: with a window of 400 and a hop of 160, 400 samples give one
        // frame and 720 give three.
        frames = n >= win ? (n - win) / hop + 1 : 0;
    } else {
        // The two rules differ at exact multiples of the hop: at hop 160, 1600 samples give 10
        // frames by the ceiling and 11 otherwise, while 1601 give 11 by both.
        frames = c.frame_count_ceil ? (n + hop - 1) / hop : n / hop + 1;
    }
    if (no_padding ? frames < 1 : frames < 2) return std::nullopt;
    // Mirroring reads up to half samples beyond the first and last one, so the clip must be longer
    // than half.
    if (reflect && n <= half) return std::nullopt;

    std::vector<double> emphasised(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // The first sample has no predecessor and passes unchanged.
        emphasised[i] = x[i] - (i > 0 ? static_cast<double>(c.pre_emphasis) * x[i - 1] : 0.0);
    }
    const int64_t lead = no_padding ? 0 : half;
    // The spare n_fft zeros let the last frame read a full transform: it starts no later than
    // entry n, even when padded.
    std::vector<double> padded(static_cast<size_t>(n + 2 * half + n_fft), 0.0);
    for (int64_t i = 0; i < n; ++i) padded[lead + i] = emphasised[i];
    // The mirror copies the emphasised signal, so pre-emphasis has to come first. The end samples
    // are not repeated: a b c d with half 2 becomes c b a b c d c b.
    if (reflect) {
        for (int64_t d = 1; d <= half; ++d) {
            padded[half - d] = emphasised[d];                  // mirror around the first sample
            padded[half + n - 1 + d] = emphasised[n - 1 - d];  // mirror around the last sample
        }
    }

    Features f;
    f.mels = c.num_mels;
    f.frames = static_cast<int32_t>(frames);
    f.values.assign(static_cast<size_t>(c.num_mels * frames), 0.0);
    const int32_t bins = static_cast<int32_t>(n_fft / 2 + 1);
    for (int64_t t = 0; t < frames; ++t) {
        std::vector<double> frame(static_cast<size_t>(n_fft));
        for (int64_t i = 0; i < n_fft; ++i) frame[i] = padded[t * hop + i] * analysis[i];
        const std::vector<double> power = fft_reference::naive_power(frame);
        for (int32_t m = 0; m < c.num_mels; ++m) {
            double e = 0.0;
            for (int32_t k = 0; k < bins; ++k) e += weights[static_cast<size_t>(m) * bins + k] * power[k];
            f.values[m * frames + t] = log_of(c, e);
        }
    }

    auto at = [&](int32_t m, int64_t t) -> double& { return f.values[m * frames + t]; };
    if (c.normalize == "sentence_mean") {
        if (c.top_db > 0.0f) {
            const double top = *std::max_element(f.values.begin(), f.values.end());
            // The floor is relative to the loudest value of the whole clip and is applied before
            // the means, so raised values count in them.
            for (double& v : f.values) v = std::max(v, top - c.top_db);
        }
        for (int32_t m = 0; m < c.num_mels; ++m) {
            double sum = 0.0;
            for (int64_t t = 0; t < frames; ++t) sum += at(m, t);
            for (int64_t t = 0; t < frames; ++t) at(m, t) -= sum / frames;
        }
    } else if (c.normalize == "none") {
        if (!no_padding) {
            for (int32_t m = 0; m < c.num_mels; ++m) {
                // Frames from n / hop on are blanked: 1600 samples at hop 160 lose the last of 11
                // frames, but none of the 10 counted by the ceiling rule.
                for (int64_t t = n / hop; t < frames; ++t) at(m, t) = 0.0;
            }
        }
    } else if (c.normalize == "per_utterance" || c.normalize == "global") {
        // Without a requested count the last frame is dropped. Only these two modes read
        // frames_out, and a request for more frames than were computed is refused.
        const int64_t kept = frames_out > 0 ? frames_out : frames - 1;
        if (kept <= 0 || kept > frames) return std::nullopt;
        double top = c.global_log_mel_max;
        if (c.normalize == "per_utterance") {
            top = -INFINITY;
            for (int32_t m = 0; m < c.num_mels; ++m) {
                // Only kept frames set the maximum, so a loud dropped frame cannot raise the
                // floor.
                for (int64_t t = 0; t < kept; ++t) top = std::max(top, at(m, t));
            }
        }
        Features cut;
        cut.mels = c.num_mels;
        cut.frames = static_cast<int32_t>(kept);
        for (int32_t m = 0; m < c.num_mels; ++m) {
            // Limits the range to 8 decades below the top: with a top of 0, the value 0 becomes 1
            // and anything at or below -8 becomes -1.
            for (int64_t t = 0; t < kept; ++t) cut.values.push_back((std::max(at(m, t), top - 8.0) + 4.0) / 4.0);
        }
        return cut;
    } else {
        // Every other normalize name ends here. With zero padding the last frame stays out of the
        // statistics and is set to 0; the earlier two-frame minimum leaves at least one frame to
        // count.
        const int64_t counted = zero_padding ? frames - 1 : frames;
        for (int32_t m = 0; m < c.num_mels; ++m) {
            double sum = 0.0;
            for (int64_t t = 0; t < counted; ++t) sum += at(m, t);
            const double mean = sum / counted;
            // The spread below divides by counted - 1, and its added 1e-5 keeps a band of constant
            // values from dividing by zero.
            double squares = 0.0;
            for (int64_t t = 0; t < counted; ++t) squares += (at(m, t) - mean) * (at(m, t) - mean);
            // One counted frame has no spread: the values are only centred.
            const double scale = counted > 1 ? 1.0 / (std::sqrt(squares / (counted - 1)) + 1e-5) : 1.0;
            for (int64_t t = 0; t < counted; ++t) at(m, t) = (at(m, t) - mean) * scale;
            if (zero_padding) at(m, counted) = 0.0;
        }
    }
    return f;
}

}  // namespace mel_reference
