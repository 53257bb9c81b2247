// MelFrontend::compute: pre-emphasis, padding, framing, power spectra, mel
// energies, logarithm and normalisation. Power-of-two transform lengths run
// the double-precision radix-2 transform; other lengths the single-precision
// even/odd recursion over the twiddle tables built at load time.
#include <algorithm>
#include <climits>
#include <complex>

#include "blocks/frontend/fft.h"
#include "blocks/frontend/mel_frontend.h"
#include "blocks/frontend/mel_normalize.h"
#include "blocks/frontend/mel_parallel_for.h"

namespace auralis {

namespace {

size_t frame_count(const MelFrontendConfig& config, MelPadding padding, size_t n) {
    const size_t hop = static_cast<size_t>(config.hop_length);
    const size_t win = static_cast<size_t>(config.win_length);
    // Without padding only whole windows count, and the comparison keeps the unsigned subtraction
    // from wrapping.
    if (padding == MelPadding::kNone) return n >= win ? (n - win) / hop + 1 : 0;
    // 16000 samples at hop 160 give 100 frames here and 101 by the line below. For an empty clip
    // the unsigned arithmetic wraps around to (hop - 1) / hop = 0.
    if (config.frame_count_ceil) return (n - 1 + hop) / hop;
    return n / hop + 1;
}

bool clip_is_usable(const MelFrontendConfig& config, MelPadding padding, size_t n, size_t frames) {
    // Frame counts are later stored as int32_t, so this bound must hold before any of the casts.
    if (frames > static_cast<size_t>(INT32_MAX)) return false;
    // The minimum of two frames also turns away an empty padded clip, for which frame_count can
    // give 1; padded_signal reads x[0] and needs at least one sample.
    if (padding == MelPadding::kNone ? frames < 1 : frames < 2) return false;
    // Reflection reads up to n_fft / 2 samples away from each edge sample: a 400-point transform
    // needs at least 201 samples.
    if (padding == MelPadding::kReflect && n < static_cast<size_t>(config.n_fft / 2) + 1) return false;
    return true;
}

// The pre-emphasised clip with its padding, in the precision of the
// transform path. Sized so that every frame lies inside it, also for an odd
// transform length whose last reflected frame would reach one sample past
// the margins.
template <typename T>
std::vector<T> padded_signal(const MelFrontendConfig& config, MelPadding padding, const float* x, size_t n,
                             size_t frames) {
    const size_t n_fft = static_cast<size_t>(config.n_fft);
    const size_t half = n_fft / 2;
    const size_t lead = padding == MelPadding::kNone ? 0 : half;
    const size_t natural =
        padding == MelPadding::kNone ? n + (n_fft - static_cast<size_t>(config.win_length)) : n + 2 * half;
    // With n_fft 5, hop 1 and 10 samples there are 11 frames; the last ends at 15, one past the
    // natural length of 10 + 2 * 2 = 14. The extra sample stays zero.
    const size_t last_frame_end = (frames - 1) * static_cast<size_t>(config.hop_length) + n_fft;
    std::vector<T> p(std::max(natural, last_frame_end), T(0));

    T* body = p.data() + lead;
    const T coeff = static_cast<T>(config.pre_emphasis);
    body[0] = static_cast<T>(x[0]);
    // Takes the predecessor from x, not body, so each difference uses the raw sample. The first
    // sample is kept unchanged.
    for (size_t i = 1; i < n; ++i) {
        body[i] = config.pre_emphasis == 0.0f ? static_cast<T>(x[i])
                                              : static_cast<T>(x[i]) - coeff * static_cast<T>(x[i - 1]);
    }
    // Mirrors the signal after pre-emphasis and without repeating the edge sample: with half 2, a
    // b c d becomes c b a b c d c b. Other paddings keep the zeros from the allocation.
    if (padding == MelPadding::kReflect) {
        for (size_t j = 0; j < half; ++j) {
            p[j] = body[half - j];
            body[n + j] = body[n - 2 - j];
        }
    }
    return p;
}

// Sums the bins from start up to but not including end. Limits 8 and 15 give one group of four, 8
// to 11, then 12 to 14 go to the first sum. Changing this order can change the last bits of the
// features.
double band_energy(const float* weights, const float* power, int32_t start, int32_t end) {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int32_t k = start;
    for (; k + 4 <= end; k += 4) {
        for (int32_t lane = 0; lane < 4; ++lane) {
            sums[lane] += static_cast<double>(power[k + lane]) * static_cast<double>(weights[k + lane]);
        }
    }
    for (; k < end; ++k) sums[0] += static_cast<double>(power[k]) * static_cast<double>(weights[k]);
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// Log-mel values of one frame's power spectrum into column t of the matrix.
void log_mel_column(const MelFrontend& fe, MelNormalize kind, const float* power, size_t t, MelMatrix& matrix) {
    const size_t frames = static_cast<size_t>(matrix.n_frames);
    const size_t rows = fe.band_start.size();
    // Filterbank rows beyond the matrix are skipped, and matrix rows without a filterbank row keep
    // the zeros compute() filled in.
    for (size_t m = 0; m < rows && m < static_cast<size_t>(matrix.n_mels); ++m) {
        const float* weights = fe.filterbank.data() + m * static_cast<size_t>(fe.n_bins);
        const double e = band_energy(weights, power, fe.band_start[m], fe.band_end[m]);
        // Writes only column t, so threads working on different frames touch different elements
        // and need no lock.
        matrix.values[m * frames + t] = static_cast<float>(mel_log(e, kind, fe.config.log_clamp_min));
    }
}

void compute_radix2(const MelFrontend& fe, MelPadding padding, const float* pcm, size_t n, int32_t workers,
                    MelMatrix& matrix) {
    const size_t frames = static_cast<size_t>(matrix.n_frames);
    const size_t n_fft = static_cast<size_t>(fe.config.n_fft);
    const size_t n_bins = static_cast<size_t>(fe.n_bins);
    const size_t hop = static_cast<size_t>(fe.config.hop_length);
    const std::vector<double> p = padded_signal<double>(fe.config, padding, pcm, n, frames);
    // Holds the spectra of all frames at once, because the mel energies are taken in a second pass
    // after the parallel one.
    std::vector<float> power(frames * n_bins);

    mel_parallel_for(workers, [&](int32_t w) {
        std::vector<std::complex<double>> spectrum(n_fft);
        // Frames are dealt out in turn: of 4 workers, worker 1 takes frames 1, 5, 9 and so on.
        // Each frame has one worker, so the rows of power are written without a lock.
        for (size_t t = static_cast<size_t>(w); t < frames; t += static_cast<size_t>(workers)) {
            const double* frame = p.data() + t * hop;
            for (size_t i = 0; i < n_fft; ++i) spectrum[i] = {frame[i] * fe.analysis_window[i], 0.0};
            fft_radix2(spectrum.data(), fe.config.n_fft);
            float* row = power.data() + t * n_bins;
            for (size_t k = 0; k < n_bins; ++k) {
                row[k] = static_cast<float>(spectrum[k].real() * spectrum[k].real() +
                                            spectrum[k].imag() * spectrum[k].imag());
            }
        }
    });

    const MelNormalize kind = mel_normalize_of(fe.config.normalize);
    // Runs on the calling thread and reads every row of power, so it must stay after the parallel
    // loop.
    for (size_t t = 0; t < frames; ++t) log_mel_column(fe, kind, power.data() + t * n_bins, t, matrix);
}

void compute_mixed(const MelFrontend& fe, MelPadding padding, const float* pcm, size_t n, int32_t workers,
                   MelMatrix& matrix) {
    const size_t frames = static_cast<size_t>(matrix.n_frames);
    const int32_t n_fft = fe.config.n_fft;
    const size_t hop = static_cast<size_t>(fe.config.hop_length);
    const std::vector<float> p = padded_signal<float>(fe.config, padding, pcm, n, frames);
    // Narrowed to single precision once, before the workers start, and only read by them.
    const std::vector<float> window(fe.analysis_window.begin(), fe.analysis_window.end());
    const MelNormalize kind = mel_normalize_of(fe.config.normalize);

    // Unlike the radix-2 path, each worker goes straight from spectrum to log-mel column, so it
    // needs power for one frame only. The buffers belong to one worker; the shared matrix is
    // written by separate columns.
    mel_parallel_for(workers, [&](int32_t w) {
        std::vector<float> input(2 * static_cast<size_t>(n_fft));
        std::vector<std::complex<float>> spectrum(4 * static_cast<size_t>(n_fft));
        std::vector<float> power(static_cast<size_t>(fe.n_bins));
        for (size_t t = static_cast<size_t>(w); t < frames; t += static_cast<size_t>(workers)) {
            const float* frame = p.data() + t * hop;
            for (int32_t i = 0; i < n_fft; ++i) input[i] = frame[i] * window[i];
            fft_recursive(input.data(), n_fft, fe.twiddle_cos.data(), fe.twiddle_sin.data(), n_fft, spectrum.data());
            for (int32_t k = 0; k < fe.n_bins; ++k) {
                power[k] = spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
            }
            log_mel_column(fe, kind, power.data(), t, matrix);
        }
    });
}

}  // namespace

size_t MelFrontend::analysed_frames(size_t n_samples) const {
    // Skips the usability test, so it can be non-zero for a clip compute() refuses: an empty
    // padded clip can give 1.
    return frame_count(config, mel_padding_of(config.pad_mode), n_samples);
}

size_t MelFrontend::output_frames(size_t n_samples, int32_t n_frames_out) const {
    const MelPadding padding = mel_padding_of(config.pad_mode);
    // Uses the same count and the same test as compute(); a change to either has to reach both, or
    // the predicted length would no longer match.
    const size_t frames = frame_count(config, padding, n_samples);
    if (!clip_is_usable(config, padding, n_samples, frames)) return 0;
    return static_cast<size_t>(mel_kept_frames(config, static_cast<int32_t>(frames), n_frames_out));
}

auralis_status MelFrontend::compute(const float* pcm, size_t n_samples, std::vector<float>& out, int32_t& out_n_mels,
                                    int32_t& out_n_frames, int32_t n_threads, int32_t n_frames_out) const {
    const MelPadding padding = mel_padding_of(config.pad_mode);
    const size_t frames = frame_count(config, padding, n_samples);
    // Must come before the casts and allocations below, which rely on a frame count that fits
    // int32_t and on a clip long enough for its padding.
    if (pcm == nullptr || !clip_is_usable(config, padding, n_samples, frames)) return AURALIS_STATUS_INVALID_ARGUMENT;

    const int32_t workers = frontend_worker_count(n_threads, frames);
    // All work goes into this local matrix, and the caller's outputs are assigned only after
    // normalisation has succeeded.
    MelMatrix matrix;
    matrix.n_mels = config.num_mels;
    matrix.n_frames = static_cast<int32_t>(frames);
    matrix.values.assign(static_cast<size_t>(config.num_mels) * frames, 0.0f);
    if (is_power_of_two(config.n_fft)) {
        compute_radix2(*this, padding, pcm, n_samples, workers, matrix);
    } else {
        compute_mixed(*this, padding, pcm, n_samples, workers, matrix);
    }

    const auralis_status status = mel_normalize(config, n_samples, n_frames_out, matrix);
    if (status != AURALIS_STATUS_OK) return status;
    out = std::move(matrix.values);
    // Read from the matrix, not from the earlier frame count, because normalisation may keep fewer
    // frames.
    out_n_mels = matrix.n_mels;
    out_n_frames = matrix.n_frames;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
