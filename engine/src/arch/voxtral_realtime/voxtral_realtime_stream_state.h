// What a live stream keeps between its steps: the audio not yet turned into
// mel frames, the chunked encoder's caches that let each step continue where
// the last one stopped, the audio embeddings the decoder has not consumed
// yet, and the decoder's place in the stream. Positions and frames count
// from the start of the left-padded signal.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_chunked_encoder.h"

namespace auralis::voxtral_realtime {

struct StreamState : ChunkedEncoderState {
    std::vector<float> pcm;  // received samples not yet dropped
    int32_t delay = -1;
    int32_t interval_ms = 0;
    int64_t buffered_after_step = 0;

    int64_t pcm_dropped = 0;
    int32_t first_retained = 0;    // audio token of the first row of `embeddings`
    bool keep_embeddings = false;  // set while dumping: the final step writes them all

    bool prefilled = false;
    int32_t position = 0;
    int32_t last_token = 0;
    bool eos_seen = false;

    std::vector<int32_t> output;
    int32_t final_cap = -1;

    std::vector<float> prefill_logits;  // kept for the debug dumps
    std::vector<float> step_logits;
};

}  // namespace auralis::voxtral_realtime
