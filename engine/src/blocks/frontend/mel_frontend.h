// The shared log-mel front end: one clip of mono f32 samples at the model's
// sample rate becomes a band-major matrix of log-mel features.
//
// Built once per model from a checked MelFrontendConfig (see
// mel_frontend_config.h), then read-only: any number of threads may run
// compute() on one object at once. compute() works on the host and spreads
// the per-frame work over short-lived worker threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "auralis.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "runtime/model_file.h"

namespace auralis {

class MelFrontend {
public:
    // Builds the analysis window, the filterbank, the band limits and, for
    // a transform length that is not a power of two, the twiddle tables.
    // The configuration must have passed mel_frontend_config_check.
    explicit MelFrontend(const MelFrontendConfig& config);

    // Features of n_samples samples: out[m * out_n_frames + t] is band m of
    // frame t; out_n_mels receives num_mels. n_threads <= 0 means up to 8
    // workers (never more than the cores available); n_frames_out is the
    // frame count kept by the "per_utterance" and "global" normalisations
    // (<= 0: one fewer than computed). Returns AURALIS_STATUS_INVALID_ARGUMENT,
    // leaving the outputs untouched, when pcm is null, the clip gives too few
    // frames, reflection gets n_samples <= n_fft / 2, or the kept frame count
    // is out of range.
    auralis_status compute(const float* pcm, size_t n_samples, std::vector<float>& out, int32_t& out_n_mels,
                           int32_t& out_n_frames, int32_t n_threads, int32_t n_frames_out) const;

    // The frames compute() analyses in n_samples samples: an upper bound of
    // the frames it gives (a normalisation may keep fewer).
    size_t analysed_frames(size_t n_samples) const;

    // The frame count compute() gives for n_samples samples and this
    // n_frames_out, known before any sample is read, so that a run can refuse
    // a clip from its length; 0 when compute() would refuse the clip.
    size_t output_frames(size_t n_samples, int32_t n_frames_out) const;

    MelFrontendConfig config;
    int32_t n_bins = 0;                   // n_fft / 2 + 1
    std::vector<double> analysis_window;  // n_fft values, zero outside the window
    std::vector<float> filterbank;        // num_mels rows of n_bins weights
    std::vector<int32_t> band_start;      // per row: first bin visited, a multiple of 4
    std::vector<int32_t> band_end;        // per row: one past the last non-zero weight
    std::vector<float> twiddle_cos;       // cos(2*pi*j/n_fft); empty for a power of two
    std::vector<float> twiddle_sin;       // sin(2*pi*j/n_fft); same condition
};

// Builds `out` from `config` with the file's optional tables in place of the
// computed ones (read_optional_mel_tables). AURALIS_STATUS_GGUF_LOAD_ERROR
// after the line led by `tag` when the settings or a table are refused;
// `out` is then untouched.
auralis_status build_mel_frontend_from_file(MelFrontendConfig config, const ModelFile& file, const char* tag,
                                            std::unique_ptr<MelFrontend>& out);

}  // namespace auralis
