// What a live stream keeps between its steps: the audio not yet turned into
// mel frames, the two convolution caches and the encoder key-value cache
// that let each step continue where the last one stopped, the audio
// embeddings the decoder has not consumed yet, and the decoder's place in
// the stream. Positions and frames count from the start of the left-padded
// signal.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/causal_lm/lm_records.h"

namespace auralis::voxtral_realtime {

// Slots per layer of the stream's encoder cache.
inline constexpr int32_t kEncoderCacheSlots = 1536;
// The most encoder positions one chunk graph takes.
inline constexpr int32_t kEncoderChunkMax = 512;

struct StreamTimes {
    int64_t mel_us = 0;
    int64_t conv_us = 0;
    int64_t encoder_us = 0;
    int64_t encoder_compute_us = 0;
    int64_t decoder_us = 0;
};

struct StreamState {
    std::vector<float> pcm;  // received samples not yet dropped
    int32_t delay = -1;
    int32_t interval_ms = 0;
    int64_t buffered_after_step = 0;

    LmKvCache encoder_kv;  // F32, kEncoderCacheSlots positions per layer
    int32_t encoder_write_slot = 0;
    int32_t encoder_evicted = 0;
    int32_t encoder_produced = 0;

    std::vector<float> conv0_cache;  // the two mel frames before the next chunk
    std::vector<float> conv1_cache;  // the first convolution's last output frame
    // Conv-front rows (encoder width each) that no encoder chunk has taken yet.
    std::vector<float> conv_rows;

    int32_t mel_consumed = 0;
    int64_t pcm_dropped = 0;
    int32_t first_retained = 0;  // audio token of the first row of `embeddings`

    std::vector<float> embeddings;  // decoder-width rows not yet consumed (all of them when kept)
    bool keep_embeddings = false;   // set while dumping: the final step writes them all
    int32_t embeddings_produced = 0;

    bool prefilled = false;
    int32_t position = 0;
    int32_t last_token = 0;
    bool eos_seen = false;

    std::vector<int32_t> output;
    int32_t final_cap = -1;

    std::vector<float> prefill_logits;  // kept for the debug dumps
    std::vector<float> step_logits;

    StreamTimes times;
};

}  // namespace auralis::voxtral_realtime
