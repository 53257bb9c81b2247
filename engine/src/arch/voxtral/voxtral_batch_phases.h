// The phases of a batched run, each one graph for every clip: the encoder
// pass (features side by side, every window in one graph), the padded
// prefill into the batched cache and the shared batched decode.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral/voxtral_model.h"
#include "auralis.h"

namespace auralis::voxtral {

// What a batched run keeps of each clip, in input order.
struct BatchClips {
    explicit BatchClips(int32_t n)
        : live(size_t(n), 0),
          status(size_t(n), AURALIS_STATUS_INVALID_ARGUMENT),
          windows(size_t(n), 0),
          audio(size_t(n)),
          prompts(size_t(n)),
          audio_offset(size_t(n), 0),
          first(size_t(n), 0),
          tokens(size_t(n)) {}
    int32_t size() const { return int32_t(live.size()); }

    std::vector<uint8_t> live;              // still decoded
    std::vector<int32_t> status;            // the record's status of a clip that is not live
    std::vector<int32_t> windows;           // encoder windows of a live clip
    std::vector<std::vector<float>> audio;  // windows x A audio embeddings of H floats
    std::vector<std::vector<int32_t>> prompts;
    std::vector<int32_t> audio_offset;  // the position of each prompt's first audio row
    std::vector<int32_t> first;         // the prefill's argmax
    std::vector<std::vector<int32_t>> tokens;
};

// Wall times of the phases, in microseconds.
struct BatchTimings {
    int64_t frontend = 0;
    int64_t encoder = 0;
    int64_t prefill = 0;
    int64_t steps = 0;
};

// Features of every clip padded to whole windows, then every window of the
// clips whose features came out in one encoder graph. Makes the session's
// scheduler when it has none. 4, 7 or 8 for a graph that cannot be built,
// allocated or computed.
auralis_status encode_batch(VoxtralSession& session, const VoxtralModel& model, const float* const* pcm,
                            const int32_t* n_samples, BatchClips& clips, BatchTimings& timings);

// The live clips' prompts into the batched cache, one sequence per clip;
// first tokens into clips.first and clips.tokens. 4, 7 or 8.
auralis_status prefill_batched(VoxtralSession& session, const VoxtralModel& model, BatchClips& clips,
                               BatchTimings& timings);

// Decodes the live clips from their first tokens with one step graph over
// n_kv rows, at most `budget` tokens each, into clips.tokens. 4, 7, 8 or 13
// (aborted).
auralis_status decode_batched(VoxtralSession& session, const VoxtralModel& model, int32_t n_kv, int32_t budget,
                              BatchClips& clips, std::vector<uint8_t>& stop_reasons, BatchTimings& timings);

}  // namespace auralis::voxtral
