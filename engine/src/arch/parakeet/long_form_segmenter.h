// How a long clip is cut for a model with a voice-activity head: the clip is
// scanned in blocks so that the head never sees more than one block, the
// speech regions of the audio not yet cut are kept, and whenever that audio
// exceeds the longest segment it is cut, in the middle of a pause where one
// lies in the allowed range. Spans without speech are dropped. Plain
// arithmetic on sample counts and seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"
#include "auralis.h"

namespace auralis {

struct SegmenterConfig {
    int32_t sample_rate = 16000;
    double frame_seconds = 0.08;  // seconds per encoder frame
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.1;
    double min_gap_seconds = 0.1;
    double max_segment_seconds = 30.0;
    double min_segment_seconds = 1.0;
    double min_pause_seconds = 0.2;
    double scan_block_seconds = 120.0;
    double short_tail_seconds = 0.1;
    double long_tail_seconds = 0.5;
    int32_t min_block_samples = 320;
};

// Seconds from the start of the audio a callback was given.
struct SpeechRegion {
    double start = 0.0;
    double end = 0.0;
};

struct SegmentSpan {
    int64_t start = 0;  // samples
    int64_t count = 0;
};

// The speech regions of samples [start, start + length), in seconds from
// `start`, each ending at most at the block's end; a status other than 0
// ends the segmentation.
using RegionCallback = std::function<auralis_status(int64_t start, int64_t length, std::vector<SpeechRegion>& out)>;

SegmenterConfig make_segmenter_config(const ParakeetHparams& hp);

// x rounded to the nearest integer, halves to even.
int64_t round_half_even(double x);

// n <= round(sample rate * max segment seconds).
bool fits_one_segment(int64_t n, const SegmenterConfig& config);

// A clip of n samples that a model with a VAD head must segment first.
bool needs_longform(const ParakeetHparams& hp, int64_t n);

// The lengths of the scan blocks of n samples: at most one scan block each,
// and a split clip's last block keeps at least the long tail.
std::vector<int64_t> split_scan_blocks(int64_t n, const SegmenterConfig& config);

// The speech regions of per-frame speech probabilities: runs of frames at or
// above the threshold, merged across gaps shorter than min_gap_seconds, kept
// when at least min_speech_seconds long.
std::vector<SpeechRegion> probs_to_regions(const float* probs, size_t count, const SegmenterConfig& config);

// The pauses between sorted regions within [0, window] of at least
// min_pause_seconds, the silence before the first and after the last
// included.
std::vector<SpeechRegion> collect_pauses(std::vector<SpeechRegion> regions, double window,
                                         const SegmenterConfig& config);

// The segments of n samples to decode, in order.
auralis_status parakeet_segmenter(int64_t n, const SegmenterConfig& config, const RegionCallback& regions,
                                  std::vector<SegmentSpan>& out);

}  // namespace auralis
