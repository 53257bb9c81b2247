/*
 * Turns a clip into stacked log mel rows. A configuration is checked first, then initialised,
 * which derives the transform length, mel banks and window that the feature pass reads. That pass
 * computes the log energies of every frame, joins neighbouring frames into wider rows and, if
 * asked, shifts and scales the columns. The row count comes from a separate function of the clip
 * length, which the feature pass calls too, so a count asked for in advance matches the result.
 */
#include "blocks/frontend/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

#include "base/log.h"
#include "blocks/frontend/fft.h"
#include "blocks/frontend/frontend_limits.h"

namespace auralis {

namespace {

constexpr double kFbankTwoPi = 6.283185307179586;
constexpr float kPreEmphasis = 0.97f;
constexpr float kLowFreq = 20.0f;
constexpr float kLogFloor = 1.1920929e-07f;  // 2^-23, the single-precision epsilon
// Scaling the samples by 32768 adds 2 ln 32768, about 20.79, to a log energy. The log floor is
// absolute, so the scaling also decides which quiet bands reach it.
constexpr float kInt16Scale = 32768.0f;

// Must stay the exact inverse of htk_hz: the band edges are spaced in mel with one and turned back
// to Hz with the other.
double htk_mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

double htk_hz(double mel) { return (std::exp(mel / 1127.0) - 1.0) * 700.0; }

std::vector<float> hamming_window(int32_t win_length) {
    std::vector<float> window(static_cast<size_t>(win_length), 1.0f);
    // A one-sample window stays at 1, since the formula below would divide by win_length - 1 = 0.
    // For 400 samples the divisor is 399, so samples 0 and 399 both get 0.08.
    if (win_length <= 1) return window;
    for (int32_t i = 0; i < win_length; ++i) {
        window[i] = static_cast<float>(0.54 - 0.46 * std::cos(kFbankTwoPi / (win_length - 1) * i));
    }
    return window;
}

// The log mel energies of the frame starting at `start` into `feature`.
void frame_log_energies(const KaldiFbankConfig& config, const float* start, std::vector<float>& frame,
                        std::vector<std::complex<double>>& spectrum, std::vector<float>& power, float* feature) {
    const int32_t win = config.win_length;
    const float gain = config.upscale_samples ? kInt16Scale : 1.0f;
    double sum = 0.0;
    for (int32_t i = 0; i < win; ++i) {
        frame[i] = gain * start[i];
        sum += frame[i];
    }
    const float mean = static_cast<float>(sum / win);
    for (int32_t i = 0; i < win; ++i) frame[i] -= mean;
    // Runs from the end so that frame[i - 1] still holds its value before pre-emphasis; a forward
    // loop would subtract values already changed.
    for (int32_t i = win - 1; i >= 1; --i) frame[i] -= kPreEmphasis * frame[i - 1];
    // The first sample has no predecessor inside the frame and uses itself: x - 0.97x.
    frame[0] *= 1.0f - kPreEmphasis;
    for (int32_t i = 0; i < win; ++i) frame[i] *= config.window[i];

    // The transform of the previous frame left its output in this buffer. Clearing it all also
    // supplies the zero padding: with a 400-sample frame and 512 points, entries 400 to 511 must
    // be zero.
    std::fill(spectrum.begin(), spectrum.end(), std::complex<double>(0.0, 0.0));
    for (int32_t i = 0; i < win; ++i) spectrum[i] = {frame[i], 0.0};
    fft_radix2(spectrum.data(), config.fft_size);
    // The input is real, so the bins above fft_size / 2 mirror those below and are not needed.
    const int32_t n_bins = config.fft_size / 2 + 1;
    for (int32_t k = 0; k < n_bins; ++k) {
        power[k] =
            static_cast<float>(spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag());
    }
    for (int32_t m = 0; m < config.num_mels; ++m) {
        const float* bank = config.mel_banks.data() + static_cast<size_t>(m) * n_bins;
        float e = 0.0f;
        for (int32_t k = 0; k < n_bins; ++k) e += bank[k] * power[k];
        // The floor keeps the logarithm finite for a silent band or one whose weights are all
        // zero; such a band gives about -15.94.
        feature[m] = std::log(std::max(e, kLogFloor));
    }
}

// Stacks lfr_m frames per row, advancing lfr_n frames between rows; frames
// before the first and after the last repeat the edge frame.
void stack_low_frame_rate(const KaldiFbankConfig& config, const std::vector<float>& features, int32_t frames,
                          int32_t rows, std::vector<float>& out) {
    const size_t mels = static_cast<size_t>(config.num_mels);
    const int32_t left = (config.lfr_m - 1) / 2;
    out.assign(static_cast<size_t>(rows) * static_cast<size_t>(config.feature_dim), 0.0f);
    for (int32_t r = 0; r < rows; ++r) {
        float* row = out.data() + static_cast<size_t>(r) * static_cast<size_t>(config.feature_dim);
        for (int32_t k = 0; k < config.lfr_m; ++k) {
            // Row r is centred on frame r * lfr_n. With lfr_m 7 and lfr_n 6, left is 3: row 0 asks
            // for frames -3 to 3 and gets 0, 0, 0, 0, 1, 2, 3 after clamping, and row 1 asks for 3
            // to 9.
            const int64_t q = static_cast<int64_t>(r) * config.lfr_n + k - left;
            const int64_t source = std::clamp<int64_t>(q, 0, frames - 1);
            std::copy_n(features.data() + static_cast<size_t>(source) * mels, mels, row + k * mels);
        }
    }
}

void apply_cmvn(const KaldiFbankConfig& config, int32_t rows, std::vector<float>& out) {
    const size_t width = static_cast<size_t>(config.feature_dim);
    // Limits the loop to the shortest of the three lengths, so a short vector is not read past its
    // end. For a configuration that passed the check all three are equal.
    const size_t columns = std::min({width, config.cmvn_shift.size(), config.cmvn_scale.size()});
    for (int32_t r = 0; r < rows; ++r) {
        float* row = out.data() + static_cast<size_t>(r) * width;
        for (size_t d = 0; d < columns; ++d) row[d] = (row[d] + config.cmvn_shift[d]) * config.cmvn_scale[d];
    }
}

// The transform length of a frame: the smallest power of two not below it.
int32_t fft_length(int32_t win_length) {
    // A length that is already a power of two is kept: 400 gives 512, 512 gives 512. The doubling
    // would overflow for lengths above 2^30, so the length must be bounded first.
    int32_t n = 1;
    while (n < win_length) n *= 2;
    return n;
}

}  // namespace

auralis_status kaldi_fbank_config_check(const KaldiFbankConfig& config, const char* tag) {
    // Comes first because the later steps rely on it: the work estimate divides by hop_length, and
    // the row count by lfr_n.
    if (config.num_mels <= 0 || config.sample_rate <= 0 || config.win_length <= 0 || config.hop_length <= 0 ||
        config.lfr_m <= 0 || config.lfr_n <= 0) {
        engine_log(kLogError,
                   "%s: frontend dimensions must be positive (num_mels=%d sample_rate=%d win_length=%d "
                   "hop_length=%d lfr_m=%d lfr_n=%d)",
                   tag, config.num_mels, config.sample_rate, config.win_length, config.hop_length, config.lfr_m,
                   config.lfr_n);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (config.win_length > kKaldiMaxWindow) {
        engine_log(kLogError, "%s: frontend win_length (%d) is above the longest supported frame (%d)", tag,
                   config.win_length, kKaldiMaxWindow);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (config.lfr_m > kKaldiMaxStack || config.lfr_n > kKaldiMaxStack) {
        engine_log(kLogError, "%s: frontend lfr_m (%d) and lfr_n (%d) must be at most %d", tag, config.lfr_m,
                   config.lfr_n, kKaldiMaxStack);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Derived here from win_length, not read from config.fft_size, so the check can run before
    // kaldi_fbank_init fills that field. The window ceiling above keeps the doubling within range.
    const int32_t n_fft = fft_length(config.win_length);
    if (auto s = check_frontend_limits(tag, config.sample_rate, config.hop_length, n_fft, config.num_mels); s) return s;
    // The ceilings already passed bound this product by 1024 * 64 = 65536.
    const int64_t stacked = static_cast<int64_t>(config.num_mels) * config.lfr_m;
    if (config.feature_dim != stacked) {
        engine_log(kLogError, "%s: frontend feature width (%d) must equal num_mels (%d) x lfr_m (%d) = %lld", tag,
                   config.feature_dim, config.num_mels, config.lfr_m, static_cast<long long>(stacked));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // With the correction off, the two vectors are not looked at and may have any size.
    if (!config.apply_cmvn) return AURALIS_STATUS_OK;
    const size_t width = static_cast<size_t>(config.feature_dim);
    if (config.cmvn_shift.size() != width || config.cmvn_scale.size() != width) {
        engine_log(kLogError,
                   "%s: frontend.cmvn.shift and frontend.cmvn.scale must hold %zu values each (got %zu and %zu)", tag,
                   width, config.cmvn_shift.size(), config.cmvn_scale.size());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

KaldiFbankConfig& kaldi_fbank_init(KaldiFbankConfig& self, KaldiFbankConfig&& source) {
    self.num_mels = source.num_mels;
    self.sample_rate = source.sample_rate;
    self.win_length = source.win_length;
    self.hop_length = source.hop_length;
    self.lfr_m = source.lfr_m;
    self.lfr_n = source.lfr_n;
    self.feature_dim = source.feature_dim;
    self.upscale_samples = source.upscale_samples;
    self.apply_cmvn = source.apply_cmvn;
    self.cmvn_shift = std::exchange(source.cmvn_shift, {});
    self.cmvn_scale = std::exchange(source.cmvn_scale, {});

    // The order matters: the mel banks are laid out for fft_size / 2 + 1 bins, so fft_size must be
    // set before they are built. The sizes must already have passed the check, as nothing is
    // tested here.
    self.fft_size = fft_length(self.win_length);
    self.mel_banks = htk_mel_banks(self.sample_rate, self.fft_size, self.num_mels, kLowFreq, 0.0f);
    self.window = hamming_window(self.win_length);
    return self;
}

std::vector<float> htk_mel_banks(int32_t sample_rate, int32_t fft_size, int32_t num_mels, float low_freq,
                                 float high_freq) {
    const int32_t n_bins = fft_size / 2 + 1;
    std::vector<float> banks(static_cast<size_t>(num_mels) * static_cast<size_t>(n_bins), 0.0f);
    const double high = high_freq > 0.0f ? high_freq : static_cast<float>(sample_rate) * 0.5f;
    const double mel_lo = htk_mel(low_freq);
    const double mel_hi = htk_mel(high);
    // num_mels overlapping triangles need num_mels + 2 edges, hence num_mels + 1 equal steps. At
    // 16000 Hz with 80 bands from 20 Hz, the scale runs from about 31.7 to 2840 mel in steps of
    // about 34.7.
    const double delta = (mel_hi - mel_lo) / (num_mels + 1);
    for (int32_t i = 0; i < num_mels; ++i) {
        const double left = htk_hz(mel_lo + i * delta);
        const double centre = htk_hz(mel_lo + (i + 1) * delta);
        const double right = htk_hz(mel_lo + (i + 2) * delta);
        float* row = banks.data() + static_cast<size_t>(i) * n_bins;
        for (int32_t j = 0; j < n_bins; ++j) {
            const double f = static_cast<double>(j) * sample_rate / fft_size;
            // A bin lying exactly on an outer edge keeps weight 0. A triangle so narrow that no
            // bin falls inside it leaves its whole row zero.
            if (!(left < f && f < right)) continue;
            const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            row[j] = static_cast<float>(std::max(0.0, w));
        }
    }
    return banks;
}

int32_t kaldi_fbank_rows(const KaldiFbankConfig& config, size_t n_samples) {
    const size_t win = static_cast<size_t>(config.win_length);
    // Must precede the subtraction below, which is unsigned and would wrap for a short clip.
    if (n_samples < win) return 0;
    const int64_t frames = static_cast<int64_t>((n_samples - win) / static_cast<size_t>(config.hop_length) + 1);
    // Rounds up, so trailing frames still get a row. 16000 samples with a 400-sample window and
    // hop 160 give 98 frames, and with lfr_n 6 that makes (98 + 5) / 6 = 17 rows.
    return static_cast<int32_t>((frames + config.lfr_n - 1) / config.lfr_n);
}

int32_t kaldi_fbank(const KaldiFbankConfig& config, const float* pcm, size_t n_samples, std::vector<float>& out) {
    const size_t win = static_cast<size_t>(config.win_length);
    if (pcm == nullptr || n_samples < win) {
        out.clear();
        return 0;
    }
    const size_t hop = static_cast<size_t>(config.hop_length);
    // Must stay the same formula as in kaldi_fbank_rows: the stacking below takes this frame count
    // together with the row count from there.
    const int32_t frames = static_cast<int32_t>((n_samples - win) / hop + 1);
    const size_t mels = static_cast<size_t>(config.num_mels);

    std::vector<float> features(static_cast<size_t>(frames) * mels);
    // These three buffers are reused by every frame, so the frames have to run one after another.
    std::vector<float> frame(win);
    std::vector<std::complex<double>> spectrum(static_cast<size_t>(config.fft_size));
    std::vector<float> power(static_cast<size_t>(config.fft_size / 2 + 1));
    for (int32_t t = 0; t < frames; ++t) {
        frame_log_energies(config, pcm + static_cast<size_t>(t) * hop, frame, spectrum, power,
                           features.data() + static_cast<size_t>(t) * mels);
    }

    const int32_t rows = kaldi_fbank_rows(config, n_samples);
    stack_low_frame_rate(config, features, frames, rows, out);
    if (config.apply_cmvn) apply_cmvn(config, rows, out);
    return rows;
}

}  // namespace auralis
