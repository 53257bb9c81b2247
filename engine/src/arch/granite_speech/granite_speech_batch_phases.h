// What a Granite batch keeps of each clip between its phases, and the
// batched decode of the clips that are still in the batch.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"

namespace auralis::granite {

// One element per clip, in input order.
struct BatchClips {
    explicit BatchClips(int32_t n)
        : live(size_t(n), 0),
          status(size_t(n), AURALIS_STATUS_INVALID_ARGUMENT),
          audio(size_t(n)),
          n_audio(size_t(n), 0),
          prompts(size_t(n)),
          tokens(size_t(n)) {}
    int32_t size() const { return int32_t(live.size()); }

    std::vector<uint8_t> live;              // still in the batch
    std::vector<int32_t> status;            // the record's status of a clip out of the batch
    std::vector<std::vector<float>> audio;  // the audio embeddings, D floats a row
    std::vector<int32_t> n_audio;
    std::vector<std::vector<int32_t>> prompts;  // prefix ids, n_audio zeros, suffix ids
    std::vector<std::vector<int32_t>> tokens;   // the decoded tokens, a final end-of-text included
};

// Wall times of the phases, in microseconds.
struct BatchTimings {
    int64_t frontend = 0;
    int64_t encode = 0;
    int64_t prefill = 0;
    int64_t steps = 0;
    int32_t step_count = 0;
};

// The live clips' prompts (all of one prefix length `prefix`) prefilled
// into the session's batched cache of n_kv positions, then decoded at most
// `budget` tokens each into clips.tokens; `stop_reasons` receives why each
// clip stopped. 7 when the cache or a context cannot be had, 4 for a graph
// that cannot be built, 8 for a failed computation, 13 when aborted.
auralis_status decode_batch(GraniteSession& session, const GraniteModel& model, int32_t prefix, int32_t n_kv,
                            int32_t budget, BatchClips& clips, std::vector<uint8_t>& stop_reasons,
                            BatchTimings& timings);

}  // namespace auralis::granite
