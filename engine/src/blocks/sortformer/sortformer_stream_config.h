// How a Sortformer stream is cut and remembered: chunk and context lengths,
// the FIFO and speaker-cache capacities, the compression constants, and the
// aligned mode in which the chunks follow a cache-aware Parakeet encoder.
// Latency presets and environment variables override the model's values.
#pragma once

#include <cstdint>

#include "blocks/sortformer/sortformer_net.h"

namespace auralis {

struct SortformerStreamConfig {
    int32_t chunk_len = 188;  // encoder frames
    int32_t left_context = 1;
    int32_t right_context = 1;
    int32_t fifo_len = 0;  // 0 or less: every chunk moves straight on to the cache
    int32_t spkcache_len = 188;
    int32_t spkcache_update_period = 188;
    int32_t silence_frames_per_speaker = 3;
    float silence_threshold = 0.2f;
    float prob_floor = 0.25f;
    float recent_frame_bonus = 0.05f;
    float strong_boost_share = 0.75f;
    float weak_boost_share = 1.5f;
    float min_positive_share = 0.5f;
    int32_t first_chunk_frames = 0;  // aligned mode: mel frames of the first chunk (0: normal mode)
    int32_t chunk_overlap = 0;       // aligned mode: mel frames a later chunk reaches back
    int32_t drop_frames = 0;         // aligned mode: encoder frames dropped from a later chunk's front
};

// Latency presets of the diarization extension.
enum SortformerPreset : int32_t {
    kSortformerPresetModel = 0,
    kSortformerPresetVeryHighLatency = 1,
    kSortformerPresetHighLatency = 2,
    kSortformerPresetLowLatency = 3,
};

// The model's streaming values, then the preset of `preset_code`, then
// AURALIS_SORTFORMER_STREAM_PRESET (a preset name, "small" among them), then
// the single-field variables AURALIS_SORTFORMER_STREAM_CHUNK_LEN, _FIFO_LEN,
// _SPKCACHE_LEN, _UPDATE_PERIOD, _RC and _LC. A variable's value that the
// stream cannot run with (a negative context; a chunk, cache or update
// period below 1) is ignored with a warning naming the variable.
SortformerStreamConfig sortformer_stream_config(const SortformerHparams& hparams, int32_t preset_code);

}  // namespace auralis
