// The GigaAM log-mel front end, computed on the host: frames of win_length
// samples every hop_length samples (no centring, no padding: trailing samples
// that fill no window are dropped), the file's window at the start of each
// n_fft-point frame, the power spectrum by the even/odd recursive transform
// for any n_fft, the file's filterbank, and the natural logarithm of the mel
// energies clamped to [1e-9, 1e9]. No dither, pre-emphasis or normalisation.
// The output is laid out as the encoder's input: band-major, frames
// innermost.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam_hparams.h"
#include "arch/gigaam/gigaam_weights.h"
#include "auralis.h"

namespace auralis::gigaam {

// Built once at load; read-only afterwards, so several threads may compute
// with one configuration at once.
struct GigaamMelConfig {
    int32_t n_bins = 0;  // n_fft / 2 + 1
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::vector<float> window;       // win_length values
    std::vector<float> filterbank;   // n_mels rows of n_bins weights
    std::vector<float> twiddle_cos;  // the transform's tables, n_fft values each
    std::vector<float> twiddle_sin;
};

// A configuration of the given sizes (win_length <= n_fft, all positive)
// with the given window and filterbank, and its twiddle tables.
GigaamMelConfig gigaam_mel_config(int32_t n_mels, int32_t n_fft, int32_t win_length, int32_t hop_length,
                                  std::vector<float> window, std::vector<float> filterbank);

// The model's configuration: its checked sizes and the two tensors read back
// once the weights are in their buffers. AURALIS_STATUS_GGUF_LOAD_ERROR when
// a tensor cannot be read (logged).
auralis_status gigaam_mel_config(const GigaamHparams& hp, const GigaamWeights& w, GigaamMelConfig& out);

// Features of n_samples samples into `features` (n_mels × n_frames), with
// `n_threads` workers (below 1: up to 8). AURALIS_STATUS_INVALID_ARGUMENT,
// leaving both outputs untouched, for null samples or fewer than win_length
// of them.
auralis_status gigaam_mel(const GigaamMelConfig& config, const float* samples, int32_t n_samples,
                          std::vector<float>& features, int32_t& n_frames, int32_t n_threads);

}  // namespace auralis::gigaam
