/*
 * Applies one speaker's activity to the model's inputs, either by blanking mel frames or by
 * filling mask tensors. Activity is counted in encoder frames, so mel positions are divided by the
 * subsampling factor, and gaps take a fill value.
 */
#include "arch/parakeet/speaker_supervision.h"

#include <algorithm>

#include "blocks/conformer/encoder_inputs.h"

namespace auralis {

namespace {

// Frames past the end of the activity count as silent, and so does a value equal to the threshold.
bool speaks(const SpeakerSupervision& s, int64_t frame) {
    return frame < int64_t(s.activity.size()) && s.activity[size_t(frame)] > s.threshold;
}

}  // namespace

// The mel is stored band by band. Exact zeros become the fill value even in silent frames, while
// other silent values become zero. With factor 8, mel frame 17 follows activity 2.
void mask_speaker_mel(std::vector<float>& mel, int32_t n_mels, int32_t n_frames, const SpeakerSupervision& supervision,
                      int32_t subsampling) {
    const int32_t factor = subsampling < 1 ? 8 : subsampling;
    for (int32_t j = 0; j < n_frames; ++j) {
        const bool active = speaks(supervision, j / factor);
        for (int32_t b = 0; b < n_mels; ++b) {
            float& v = mel[size_t(b) * size_t(n_frames) + size_t(j)];
            if (v == 0.0f) {
                v = supervision.fill;
            } else if (!active) {
                v = 0.0f;
            }
        }
    }
}

// Integer division makes the styles differ: 100 mel frames give 51, 26, then 14 in the chunked
// style, but 99 / 4 / 2 + 1 = 13 otherwise.
int32_t subsampled_length(const ParakeetHparams& hp, int32_t n) {
    if (hp.att_context_style == AttContextStyle::kChunkedLimited) return (((n / 2) + 1) / 2 + 1) / 2 + 1;
    return (((n - 1) / 4) / 2) + 1;
}

std::vector<int32_t> frames_below(const std::vector<int32_t>& keep, int32_t frames) {
    std::vector<int32_t> kept;
    for (int32_t k : keep) {
        if (k >= 0 && k < frames) kept.push_back(k);
    }
    return kept;
}

// Aligns activity to the end: 3 values for t_pre = 5 follow two fills, and a longer activity loses
// its oldest values.
void upload_speaker_mask(ggml_tensor* tensor, const std::vector<float>& activity, float fill, int64_t t_pre,
                         const std::vector<int32_t>& keep) {
    std::vector<float> mask(size_t(std::max<int64_t>(t_pre, 0)), fill);
    const auto n = int64_t(activity.size());
    if (n < t_pre) {
        std::copy(activity.begin(), activity.end(), mask.end() - n);
    } else {
        std::copy(activity.end() - t_pre, activity.end(), mask.begin());
    }
    if (keep.empty()) {
        upload_values(tensor, mask);
        return;
    }
    std::vector<float> gathered(size_t(ggml_nelements(tensor)), fill);
    for (size_t i = 0; i < std::min(gathered.size(), keep.size()); ++i) {
        if (keep[i] >= 0 && keep[i] < t_pre) gathered[i] = mask[size_t(keep[i])];
    }
    upload_values(tensor, gathered);
}

// Aligns to the start instead: 4 values in a tensor of 6 leave two fills at the end, and surplus
// values are dropped.
void upload_stream_speaker_mask(ggml_tensor* tensor, const float* values, int64_t n, float fill) {
    std::vector<float> mask(size_t(ggml_nelements(tensor)), fill);
    std::copy(values, values + std::min(int64_t(mask.size()), n), mask.begin());
    upload_values(tensor, mask);
}

}  // namespace auralis
