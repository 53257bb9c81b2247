// How one speaker's recognition is steered in a multitalker run: either the
// mel frames where the speaker is silent are blanked (masked mode), or the
// encoder's speaker kernels read the speaker's and the others' activity and
// only the subsampled frames near the speaker's speech are encoded (gathered
// mode).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"

namespace auralis {

// ln 2^-24 in single precision: the log-mel value of silence.
inline constexpr float kSilentMelValue = -16.635532f;

struct SpeakerSupervision {
    bool gathered = false;
    float threshold = 0.5f;
    float fill = kSilentMelValue;
    std::vector<float> activity;    // the speaker's probability per diarization frame
    std::vector<float> background;  // 1 where another active speaker speaks, per diarization frame
    std::vector<int32_t> keep;      // encoder frames to encode (gathered mode)
};

// Masked mode on n_mels rows of n_frames values: mel frame j belongs to
// diarization frame j / subsampling (8 below 1); in a frame where the speaker
// is not above the threshold every value becomes 0, and everywhere a value of
// exactly 0 becomes the fill value.
void mask_speaker_mel(std::vector<float>& mel, int32_t n_mels, int32_t n_frames, const SpeakerSupervision& supervision,
                      int32_t subsampling);

// The encoder frames n_frames mel frames subsample to.
int32_t subsampled_length(const ParakeetHparams& hp, int32_t n_frames);

// The entries of `keep` that index one of `frames` encoder frames.
std::vector<int32_t> frames_below(const std::vector<int32_t>& keep, int32_t frames);

// One mask over t_pre subsampled frames, every value `fill` first: `activity`
// fills its end when shorter, else its last t_pre values are taken. With a
// keep list the tensor's M values take, for i < min(M, K), the value at
// keep[i] (left at `fill` for an index outside the frames).
void upload_speaker_mask(ggml_tensor* tensor, const std::vector<float>& activity, float fill, int64_t t_pre,
                         const std::vector<int32_t>& keep);

// A stream chunk's mask of M values: `fill`, the first min(M, n) replaced by
// `values`.
void upload_stream_speaker_mask(ggml_tensor* tensor, const float* values, int64_t n, float fill);

}  // namespace auralis
