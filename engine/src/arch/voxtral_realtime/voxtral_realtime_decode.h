// The two ways the offline run decodes after its prefill, written over
// callables so that they run the same on real graphs and on scripted
// predictions. Greedy feeds one position per pass. Speculative feeds the
// last token and K drafted tokens per pass (drafted by repeating what
// followed the last earlier occurrence of the last token) and commits the
// predictions up to the first draft that missed, so it yields the very
// tokens greedy yields, in fewer passes when drafts hit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "auralis.h"

namespace auralis::voxtral_realtime {

// Feeds `token` at `position` and stores the prediction for position + 1.
using GreedyStepFn = std::function<auralis_status(int32_t token, int32_t position, int32_t& next)>;

// Feeds ids[t] at position + t for t = 0 .. K and stores in pred[t] the
// prediction for position + t + 1.
using VerifyPassFn =
    std::function<auralis_status(const std::vector<int32_t>& ids, int32_t position, std::vector<int32_t>& pred)>;

// Asked before every pass; true stops the decode with 13.
using AbortFn = std::function<bool()>;

struct DecodeLimits {
    int32_t eos_id = -1;
    int32_t n_audio = 0;  // the last prediction is for position n_audio
    int32_t filler = 0;   // the draft of a position with nothing to repeat
};

// Decodes from `first` (the prefill's prediction for position n_prompt),
// appending every token but a final end-of-stream to `output`, which holds
// `first` already. 0, 13 when aborted, or a failing pass's status.
auralis_status greedy_decode(int32_t n_prompt, const DecodeLimits& limits, const GreedyStepFn& step,
                             const AbortFn& aborted, std::vector<int32_t>& output);

// The same with K >= 1 drafts per pass; `prompt` is the prefill's input.
auralis_status speculative_decode(const std::vector<int32_t>& prompt, int32_t K, const DecodeLimits& limits,
                                  const VerifyPassFn& verify, const AbortFn& aborted, std::vector<int32_t>& output);

}  // namespace auralis::voxtral_realtime
