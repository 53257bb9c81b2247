// Kaldi-style log filterbank features with low-frame-rate stacking and an
// optional per-column mean and variance correction (CMVN), for the SAN-M
// encoders. Fixed choices: no dither, only frames that lie wholly inside the
// clip, each frame's mean removed, pre-emphasis 0.97, a symmetric Hamming
// window, HTK mel triangles from 20 Hz, a log floor of 2^-23.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "auralis.h"
#include "runtime/metadata_values.h"

namespace auralis {

struct KaldiFbankConfig {
    int32_t num_mels = 0;           // mel bands per frame
    int32_t sample_rate = 0;        // samples per second
    int32_t win_length = 0;         // frame length in samples
    int32_t hop_length = 0;         // frame shift in samples
    int32_t lfr_m = 0;              // frames stacked into one output row
    int32_t lfr_n = 0;              // frames advanced between output rows
    int32_t feature_dim = 0;        // length of one output row: num_mels * lfr_m
    bool upscale_samples = false;   // multiply the samples by 32768 first
    bool apply_cmvn = false;        // apply the CMVN vectors to every output row
    std::vector<float> cmvn_shift;  // feature_dim values, added to the columns
    std::vector<float> cmvn_scale;  // feature_dim values, multiplied in after the shift
    // Computed by kaldi_fbank_init:
    int32_t fft_size = 0;          // the smallest power of two >= win_length
    std::vector<float> mel_banks;  // num_mels rows of fft_size/2 + 1 weights
    std::vector<float> window;     // win_length values
};

// The longest frame: the transform, the mel banks and every frame's work grow
// with it, and no tensor of a model file checks it.
inline constexpr int32_t kKaldiMaxWindow = 65536;
// The most frames one output row stacks or advances by.
inline constexpr int32_t kKaldiMaxStack = 64;
// The range of stt.frontend.lfr_m and lfr_n in a loader's table.
inline constexpr ValueRange kKaldiStackRange{1.0, double(kKaldiMaxStack), "a stacking factor"};

// Refuses a configuration kaldi_fbank cannot run: a size that is not
// positive, a window longer than kKaldiMaxWindow, a stack or advance above
// kKaldiMaxStack, bands or work past the front-end ceilings
// (frontend_limits.h), a row width other than
// num_mels * lfr_m, or CMVN switched on with vectors that do not hold
// feature_dim values each. Logs "<tag>: ..." and returns
// AURALIS_STATUS_GGUF_LOAD_ERROR, the status of a bad model file.
auralis_status kaldi_fbank_config_check(const KaldiFbankConfig& config, const char* tag);

// Takes the settings (num_mels .. apply_cmvn) from source, moves its CMVN
// vectors out (leaving them empty there) and computes fft_size, mel_banks and
// window. Returns self.
KaldiFbankConfig& kaldi_fbank_init(KaldiFbankConfig& self, KaldiFbankConfig&& source);

// HTK mel triangles: num_mels rows of fft_size/2 + 1 weights, linear in Hz
// between edges equally spaced on the mel scale 1127 ln(1 + f/700). A
// high_freq of 0 or less means sample_rate / 2.
std::vector<float> htk_mel_banks(int32_t sample_rate, int32_t fft_size, int32_t num_mels, float low_freq,
                                 float high_freq);

// The output rows kaldi_fbank gives for n_samples samples, known before any
// sample is read: 0 for a clip shorter than one frame.
int32_t kaldi_fbank_rows(const KaldiFbankConfig& config, size_t n_samples);

// Features of one clip: returns the number of output rows R and fills out
// with R * feature_dim values, row-major. A null pcm or a clip shorter than
// one frame gives 0 rows and an empty out.
int32_t kaldi_fbank(const KaldiFbankConfig& config, const float* pcm, size_t n_samples, std::vector<float>& out);

}  // namespace auralis
