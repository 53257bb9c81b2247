// Cache-aware streaming of a chunked_limited model: every chunk of mel
// frames is encoded once, and per-layer caches carry the left context of
// the attention and of the convolution from one chunk to the next, so the
// stream's encoder frames are those of the whole clip.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"

namespace auralis {

// Chunk sizes for attention contexts (left, right) in encoder frames.
CacheAwareGeometry cache_aware_geometry(const ParakeetHparams& hp, int32_t left, int32_t right);

// Creates the session's caches once (later calls return 0 at once). 1 for
// degenerate sizes, 7 when the context or buffer cannot be made (logged).
auralis_status init_caches(ParakeetSession& session, const ParakeetModel& model);

// The start of a stream: the caches cleared to zeros, the counters reset,
// the positional memo and the cached chunk graph kept.
void start_cache_aware_stream(ParakeetSession& session, const CacheAwareGeometry& geometry);

// Encodes and decodes every chunk the audio buffer completes, then trims the
// buffer to what the next chunk needs and updates the decoded audio.
auralis_status cache_aware_feed(ParakeetSession& session, const ParakeetModel& model);

// Encodes and decodes what remains as one last chunk without look-ahead.
auralis_status cache_aware_flush(ParakeetSession& session, const ParakeetModel& model);

// A multitalker speaker's activity and the others' over the chunk's first
// n encoder frames.
struct ChunkSpeakerMasks {
    const float* speaker = nullptr;
    const float* background = nullptr;
    int64_t n = 0;
};

// One chunk: `mel` holds num_mels rows of t_in frames (the pre-encode cache
// then the chunk's frames); `drop` encoder frames of the cache look-back are
// dropped; `chunk_frames` mel frames become consumed. With masks the speaker
// kernels read them.
auralis_status parakeet_encode_cache_aware(ParakeetSession& session, const ParakeetModel& model,
                                           const std::vector<float>& mel, int32_t t_in, int32_t drop,
                                           int32_t chunk_frames, const ChunkSpeakerMasks* masks = nullptr);

// The chunk's attention mask, t_enc rows of k = t_cache + t_enc columns: the
// keys are the cache slots then the chunk's frames; 0 where a query may look,
// -infinity elsewhere (outside its chunks of left context or at cache slots
// that hold no frame yet).
std::vector<float> stream_attention_mask(int32_t k, int32_t t_enc, int32_t t_cache, int32_t channel_length,
                                         int32_t left, int32_t right);

// The relative-position table of a chunk graph, p_len rows of d values; row
// r stands for position k - 1 - r.
void fill_stream_position_table(std::vector<float>& table, int32_t d, int32_t p_len, int32_t k);

// Projects the session's position table of p_len rows by every layer's
// linear_pos weight into the positional memo. 7 or 8 on failure (logged).
auralis_status fill_pos_proj_memo(ParakeetSession& session, const ParakeetModel& model, int32_t p_len);

}  // namespace auralis
