// The greedy search loops of the two transducer heads, apart from the
// networks that feed them: a loop asks a TransducerSteps object for
// predictor updates and joint logits, so the same loop runs on the real
// predictor and joint graphs and on scripted logits. (The CTC head's collapse
// is the shared ctc_greedy_collapse.)
#pragma once

#include <cstdint>
#include <vector>

#include "auralis.h"
#include "blocks/decoding/greedy.h"
#include "runtime/result_assembly.h"

namespace auralis {

// What a transducer loop needs of the predictor and the joint network.
class TransducerSteps {
public:
    virtual ~TransducerSteps() = default;
    // Runs the predictor on the last token (-1: none) from the committed
    // state into the candidate state. False after logging a failure.
    virtual bool predict(int32_t last_token) = 0;
    // The joint logits of encoder frame t against the candidate predictor
    // output, or null after logging a failure. Valid until the next call.
    virtual const float* joint(int32_t t) = 0;
    // The candidate state becomes the committed state.
    virtual void commit() = 0;
};

struct GreedySettings {
    int32_t vocab = 0;  // token logits, blank included
    int32_t blank = 0;
    int32_t max_symbols = 10;        // tokens per frame; < 1: no limit
    std::vector<int32_t> durations;  // TDT: the durations of the extra logits
    bool global_budget = false;      // TDT: T * max_symbols steps in all
};

// Counters for the debug line.
struct GreedyStats {
    int32_t iterations = 0;
    int32_t tokens = 0;
};

// The iteration cap of a transducer loop over T frames.
inline int32_t greedy_iteration_cap(int32_t frames) { return (frames + 64) * 16; }

// What an RNN-T loop over one chunk of a stream continues from: the last
// token emitted before it (-1: none; the loop leaves the chunk's last one
// here) and the stream frame of the chunk's first frame.
struct RnntCarry {
    int32_t last_token = -1;
    int32_t frame_offset = 0;
};

// RNN-T: 0, or AURALIS_STATUS_BACKEND_ERROR for a step failure or the
// iteration cap (logged, led by "parakeet decoder (<head>)"). Tokens found
// before a failure stay in `out`; their frames count from carry's offset.
auralis_status rnnt_greedy_loop(TransducerSteps& steps, int32_t frames, const GreedySettings& settings,
                                std::vector<DecodedToken>& out, GreedyStats* stats, RnntCarry* carry = nullptr,
                                const char* head = "rnnt");

// TDT: the joint's token logits are followed by one logit per duration.
auralis_status tdt_greedy_loop(TransducerSteps& steps, int32_t frames, const GreedySettings& settings,
                               std::vector<DecodedToken>& out, GreedyStats* stats);

}  // namespace auralis
