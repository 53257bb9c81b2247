// The phases of a batched run, each one graph for every clip: the encoder
// pass (features side by side, one subsample pass, one masked encoder
// graph), the padded prefill and the shared batched decode.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_prompt.h"
#include "auralis.h"

namespace auralis::qwen3_asr {

// What a batched run keeps of each clip, in input order.
struct BatchClips {
    explicit BatchClips(int32_t n)
        : live(size_t(n), 0),
          status(size_t(n), AURALIS_STATUS_INVALID_ARGUMENT),
          audio(size_t(n)),
          audio_tokens(size_t(n), 0),
          prompts(size_t(n)),
          first(size_t(n), 0),
          tokens(size_t(n)) {}
    int32_t size() const { return int32_t(live.size()); }

    std::vector<uint8_t> live;              // still decoded
    std::vector<int32_t> status;            // the record's status of a clip that is not live
    std::vector<std::vector<float>> audio;  // the audio embeddings, output_dim floats per token
    std::vector<int32_t> audio_tokens;      // the rows of audio
    std::vector<Prompt> prompts;            // of the live clips
    std::vector<int32_t> first;             // the prefill's argmax
    std::vector<std::vector<int32_t>> tokens;
};

// Wall times of the phases, in microseconds.
struct BatchTimings {
    int64_t mel = 0;
    int64_t encoder = 0;  // the subsample pass and the encoder graph's computation
    int64_t encode_pass = 0;
    int64_t prefill = 0;
    int64_t steps = 0;
    int32_t step_count = 0;
};

// Features of every clip, then the encoder for those that give chunks and
// at most `max_audio` audio tokens (longer ones: status 17 after a line).
// Makes the session's compute context and scheduler. 4, 7 or 8 for a graph
// that cannot be built, allocated or computed.
auralis_status encode_batch(QwenAsrSession& session, const QwenAsrModel& model, const float* const* samples,
                            const int32_t* counts, int32_t max_audio, BatchClips& clips, BatchTimings& timings);

// The live clips' prompts (sharing one prefix length) into the batched
// cache, one sequence per clip; first tokens into clips.first. 4, 7 or 8.
auralis_status prefill_batched(QwenAsrSession& session, const QwenAsrModel& model, BatchClips& clips);

// Decodes the live clips from their first tokens with one step graph over
// n_kv rows, at most `budget` tokens each, into clips.tokens. 4, 7, 8 or 13
// (aborted).
auralis_status decode_batched(QwenAsrSession& session, const QwenAsrModel& model, int32_t n_kv, int32_t budget,
                              BatchClips& clips, std::vector<uint8_t>& stop_reasons, BatchTimings& timings);

}  // namespace auralis::qwen3_asr
