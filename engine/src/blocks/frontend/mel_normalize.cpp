/*
 * Takes logarithms of mel energies and then normalises the log-mel matrix in place. The configured
 * name maps to one kind, which picks both the logarithm in mel_log and the branch in
 * mel_normalize, so both steps must use the same kind. The helpers walk the band-major values with
 * n_frames as the row stride; keep_and_compress alone changes that stride, replacing values and
 * n_frames together. Sums run in double and are narrowed to float when written back.
 */
#include "blocks/frontend/mel_normalize.h"

#include <algorithm>
#include <cmath>

namespace auralis {

namespace {

constexpr double kLnGuard = 5.960464477539063e-08;  // 2^-24
constexpr double kLog10Floor = 1e-10;

// The negated comparison also makes a NaN top_db a no-op. The floor hangs from the largest value
// of the whole matrix, not of each band: a peak of 20 with top_db 80 raises everything below -60
// to -60.
void clamp_dynamic_range(MelMatrix& matrix, float top_db) {
    if (!(top_db > 0.0f) || matrix.values.empty()) return;
    const float top = *std::max_element(matrix.values.begin(), matrix.values.end());
    const float floor_value = top - top_db;
    for (float& v : matrix.values) v = std::max(v, floor_value);
}

void subtract_band_means(MelMatrix& matrix) {
    const size_t frames = static_cast<size_t>(matrix.n_frames);
    for (int32_t m = 0; m < matrix.n_mels; ++m) {
        float* band = matrix.values.data() + static_cast<size_t>(m) * frames;
        double sum = 0.0;
        for (size_t t = 0; t < frames; ++t) sum += band[t];
        // With zero frames this is 0/0, but the loop that would use it then makes no pass.
        const double mean = sum / static_cast<double>(frames);
        for (size_t t = 0; t < frames; ++t) band[t] = static_cast<float>(band[t] - mean);
    }
}

void zero_frames_from(MelMatrix& matrix, size_t first) {
    const size_t frames = static_cast<size_t>(matrix.n_frames);
    for (int32_t m = 0; m < matrix.n_mels; ++m) {
        float* band = matrix.values.data() + static_cast<size_t>(m) * frames;
        for (size_t t = first; t < frames; ++t) band[t] = 0.0f;
    }
}

// Keeps the first `kept` frames of every band, each v becoming
// (max(v, ceiling - 8) + 4) / 4.
void keep_and_compress(MelMatrix& matrix, int32_t kept, double ceiling) {
    // Source rows lie n_frames apart and target rows `kept` apart, hence the new buffer. With
    // ceiling 1.5 the floor is -6.5: a value of 1.5 becomes 1.375, and anything at or below -6.5
    // becomes -0.625.
    const size_t frames = static_cast<size_t>(matrix.n_frames);
    std::vector<float> result(static_cast<size_t>(matrix.n_mels) * static_cast<size_t>(kept));
    for (int32_t m = 0; m < matrix.n_mels; ++m) {
        const float* band = matrix.values.data() + static_cast<size_t>(m) * frames;
        float* dst = result.data() + static_cast<size_t>(m) * static_cast<size_t>(kept);
        for (int32_t t = 0; t < kept; ++t) {
            dst[t] = static_cast<float>((std::max(static_cast<double>(band[t]), ceiling - 8.0) + 4.0) * 0.25);
        }
    }
    matrix.values = std::move(result);
    matrix.n_frames = kept;
}

// Looks only at the frames that will be kept, so a dropped frame cannot raise the ceiling.
double max_of_first_frames(const MelMatrix& matrix, int32_t kept) {
    const size_t frames = static_cast<size_t>(matrix.n_frames);
    double top = -INFINITY;
    for (int32_t m = 0; m < matrix.n_mels; ++m) {
        const float* band = matrix.values.data() + static_cast<size_t>(m) * frames;
        for (int32_t t = 0; t < kept; ++t) top = std::max(top, static_cast<double>(band[t]));
    }
    return top;
}

// Mean and unbiased standard deviation over the first `counted` frames of
// each band. A single counted frame has no spread: its values are only
// mean-subtracted, never divided by zero.
void normalize_per_feature(MelMatrix& matrix, int32_t counted) {
    const double eps = static_cast<double>(1e-5f);
    const size_t frames = static_cast<size_t>(matrix.n_frames);
    for (int32_t m = 0; m < matrix.n_mels; ++m) {
        float* band = matrix.values.data() + static_cast<size_t>(m) * frames;
        double sum = 0.0;
        for (int32_t t = 0; t < counted; ++t) sum += band[t];
        const double mean = sum / counted;
        double inv = 1.0;
        // The values 1 and 3 have mean 2 and deviation sqrt(2), so they become about -0.707 and
        // 0.707. In a band of equal values the deviation is 0 and eps alone keeps the division
        // finite; the differences, and so the results, are 0.
        if (counted > 1) {
            double squares = 0.0;
            for (int32_t t = 0; t < counted; ++t) squares += (band[t] - mean) * (band[t] - mean);
            inv = 1.0 / (std::sqrt(squares / (counted - 1)) + eps);
        }
        for (int32_t t = 0; t < counted; ++t) band[t] = static_cast<float>((band[t] - mean) * inv);
    }
}

}  // namespace

MelPadding mel_padding_of(const std::string& pad_mode) {
    if (pad_mode == "none") return MelPadding::kNone;
    if (pad_mode == "constant") return MelPadding::kConstant;
    return MelPadding::kReflect;
}

MelNormalize mel_normalize_of(const std::string& normalize) {
    if (normalize == "none") return MelNormalize::kNone;
    if (normalize == "per_utterance") return MelNormalize::kPerUtterance;
    if (normalize == "global") return MelNormalize::kGlobal;
    if (normalize == "sentence_mean") return MelNormalize::kSentenceMean;
    return MelNormalize::kPerFeature;
}

double mel_log(double energy, MelNormalize kind, float log_clamp_min) {
    const double clamp = log_clamp_min;
    switch (kind) {
        case MelNormalize::kSentenceMean:
            return 10.0 * std::log10(std::max(energy, clamp > 0.0 ? clamp : static_cast<double>(1e-10f)));
        case MelNormalize::kPerUtterance:
        // log_clamp_min plays no part here; zero energy gives -10.
        case MelNormalize::kGlobal: return std::log10(std::max(energy, kLog10Floor));
        case MelNormalize::kNone:
        case MelNormalize::kPerFeature: break;
    }
    if (clamp > 0.0) return std::log(std::max(energy, clamp));
    // The guard is added to every energy instead of acting as a floor; zero energy gives
    // ln(2^-24), about -16.64.
    return std::log(energy + kLnGuard);
}

int32_t mel_kept_frames(const MelFrontendConfig& config, int32_t frames, int32_t n_frames_out) {
    const MelNormalize kind = mel_normalize_of(config.normalize);
    if (kind != MelNormalize::kPerUtterance && kind != MelNormalize::kGlobal) return frames;
    // Of 101 frames with no request, 100 are kept. A request for 120 fails the range test and
    // gives 0, as does a single frame with no request, since one fewer leaves none.
    const int32_t kept = n_frames_out > 0 ? n_frames_out : frames - 1;
    return kept > 0 && kept <= frames ? kept : 0;
}

auralis_status mel_normalize(const MelFrontendConfig& config, size_t n_samples, int32_t n_frames_out,
                             MelMatrix& matrix) {
    const MelPadding padding = mel_padding_of(config.pad_mode);
    switch (mel_normalize_of(config.normalize)) {
        case MelNormalize::kSentenceMean:
            clamp_dynamic_range(matrix, config.top_db);
            subtract_band_means(matrix);
            return AURALIS_STATUS_OK;
        case MelNormalize::kNone:
            if (padding != MelPadding::kNone) {
                // Zeroes the frames past the clip's whole hops: 1600 samples at a hop of 160 keep
                // frames 0 to 9 and clear frame 10 onwards.
                zero_frames_from(matrix, n_samples / static_cast<size_t>(config.hop_length));
            }
            return AURALIS_STATUS_OK;
        case MelNormalize::kPerUtterance:
        case MelNormalize::kGlobal: {
            const int32_t kept = mel_kept_frames(config, matrix.n_frames, n_frames_out);
            // This test must precede keep_and_compress, because a refusal has to leave the matrix
            // unchanged.
            if (kept <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
            const double ceiling = mel_normalize_of(config.normalize) == MelNormalize::kGlobal
                                       ? static_cast<double>(config.global_log_mel_max)
                                       : max_of_first_frames(matrix, kept);
            keep_and_compress(matrix, kept, ceiling);
            return AURALIS_STATUS_OK;
        }
        case MelNormalize::kPerFeature: break;
    }
    const bool constant = padding == MelPadding::kConstant;
    // Constant padding leaves the last frame out of the mean and deviation, then overwrites it
    // with zeros; the other paddings count every frame.
    const int32_t counted = constant ? matrix.n_frames - 1 : matrix.n_frames;
    normalize_per_feature(matrix, counted);
    if (constant) zero_frames_from(matrix, static_cast<size_t>(counted));
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
