// The prefill of a prompt too long for one graph: chunk after chunk through
// the chunk graph, each attending to the cached positions before it.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral/voxtral_model.h"
#include "auralis.h"

namespace auralis::voxtral {

// Where a prompt's audio rows sit: audio_start is the position of the first
// of n_audio rows of the session's audio_embeddings.
struct AudioStretch {
    int32_t start = 0;
    int32_t count = 0;
};

// How many positions of one chunk are prefix text, audio and suffix text.
struct ChunkSegments {
    int32_t n_prefix = 0;
    int32_t n_audio = 0;
    int32_t n_suffix = 0;
};

// The segments of the chunk of T_chunk positions after n_past.
ChunkSegments chunk_segments(int32_t n_past, int32_t T_chunk, const AudioStretch& audio);

// Runs the prompt through chunks of `chunk` positions into the session's
// cache and leaves the last position's logits in `logits` (sized by the
// caller to the vocabulary). The scheduler's thread count is the caller's.
auralis_status prefill_chunked(VoxtralSession& session, const VoxtralModel& model, const std::vector<int32_t>& prompt,
                               const AudioStretch& audio, int32_t chunk, std::vector<float>& logits);

}  // namespace auralis::voxtral
