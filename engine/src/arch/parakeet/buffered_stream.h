// Buffered streaming of a chunked_limited_with_rc model: a window of up to L
// frames of already decoded audio, the C new frames and R frames of look-
// ahead is encoded from raw audio for every chunk, and only the chunk's
// encoder frames are decoded; the next window moves on by C.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"

namespace auralis {

// Samples per encoder frame (hop times subsampling).
int32_t buffered_frame_samples(const ParakeetHparams& hp);

// The start of a stream with L, C and R in encoder frames.
void start_buffered_stream(ParakeetSession& session, const ParakeetHparams& hp, int32_t left, int32_t chunk,
                           int32_t right);

// Encodes every window the received audio completes.
auralis_status buffered_feed(ParakeetSession& session, const ParakeetModel& model);

// Encodes the final window: the rest of the audio and R frames of zeros.
auralis_status buffered_flush(ParakeetSession& session, const ParakeetModel& model);

// Advances the stream by n samples, encodes the window ending n + extra
// samples after the current position and decodes the chunk's frames.
auralis_status parakeet_encode_buffered(ParakeetSession& session, const ParakeetModel& model, int64_t n, bool final,
                                        int64_t extra);

// The window's attention mask, T rows of T columns: query r of chunk
// g = r / C sees keys from g * C - L to (g + 1) * C + R - 1 that lie in the
// v frames the window's audio fills; 0 where it may look, -infinity
// elsewhere.
std::vector<float> buffered_attention_mask(int32_t t, int32_t v, int32_t left, int32_t chunk, int32_t right);

}  // namespace auralis
