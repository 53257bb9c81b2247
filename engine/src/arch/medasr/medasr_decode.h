// Greedy CTC decoding of MedASR logits on the host, and the result it
// leaves in the session: text, raw text and one timed token per emission.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/medasr/medasr_model.h"
#include "auralis.h"
#include "runtime/result_assembly.h"

namespace auralis::medasr {

// The classes the CTC head never emits: a frame that picks one still ends a
// run of repeats.
inline constexpr int32_t kMedAsrFirstSilentClass = 1;
inline constexpr int32_t kMedAsrLastSilentClass = 3;

// T frames of V logits: each frame's first maximum; a run of one class is
// emitted once at its first frame, a blank ends a run, and classes 1 to 3
// are never emitted. `out` is replaced.
void ctc_greedy_decode(const float* logits, int32_t V, int32_t T, int32_t blank_id, std::vector<DecodedToken>& out);

// Decodes one clip's T frames of V logits into the session's result: the
// raw text is the tokenizer's decoding, the text the same without one
// leading space, one token per emission (its piece, confidence 0, the
// frame's span in milliseconds), token granularity; valid even when empty.
// Stores the decode time. Always 0.
auralis_status medasr_ctc_logits_to_text(MedAsrSession& session, const MedAsrModel& model, const float* logits,
                                         int32_t T, int32_t V);

}  // namespace auralis::medasr
