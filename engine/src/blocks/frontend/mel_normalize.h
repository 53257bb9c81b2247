// The names the log-mel front end understands for its padding and its
// normalisation, the logarithm each normalisation uses, and the
// normalisations themselves, applied to a band-major feature matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "blocks/frontend/mel_frontend_config.h"

namespace auralis {

// "none" and "constant" exactly; every other name reflects.
enum class MelPadding { kNone, kConstant, kReflect };
MelPadding mel_padding_of(const std::string& pad_mode);

// "none", "per_utterance", "global", "sentence_mean" exactly; every other
// name normalises per feature.
enum class MelNormalize { kNone, kPerUtterance, kGlobal, kSentenceMean, kPerFeature };
MelNormalize mel_normalize_of(const std::string& normalize);

// The logarithm of one mel energy under the given normalisation:
// 10*log10 with a floor for "sentence_mean", log10 with a 1e-10 floor for
// "per_utterance" and "global", otherwise ln (with the log_clamp_min floor
// when it is positive, else of e + 2^-24).
double mel_log(double energy, MelNormalize kind, float log_clamp_min);

// num_mels rows of n_frames log-mel values; values[m * n_frames + t].
struct MelMatrix {
    std::vector<float> values;
    int32_t n_mels = 0;
    int32_t n_frames = 0;
};

// The frames mel_normalize keeps of `frames` computed ones: all of them,
// except for "per_utterance" and "global", which keep n_frames_out (<= 0:
// one fewer); 0 when that count is out of range.
int32_t mel_kept_frames(const MelFrontendConfig& config, int32_t frames, int32_t n_frames_out);

// Applies the configured normalisation in place. n_samples is the clip's
// length; n_frames_out the frame count "per_utterance" and "global" keep
// (<= 0: one fewer than computed). Returns AURALIS_STATUS_INVALID_ARGUMENT
// when that count is out of range, leaving the matrix as it was.
auralis_status mel_normalize(const MelFrontendConfig& config, size_t n_samples, int32_t n_frames_out,
                             MelMatrix& matrix);

}  // namespace auralis
