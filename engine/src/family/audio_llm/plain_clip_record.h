// The record of a batched clip whose transcript is plain text: the decoded
// tokens as text and raw text, no timestamps, one segment over the clip.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/result.h"
#include "text/tokenizer.h"

namespace auralis {

// Drops one final eos_id from `tokens`, then fills the record from the rest.
void fill_plain_clip_record(const Tokenizer& tokenizer, int32_t eos_id, std::vector<int32_t>& tokens,
                            int64_t duration_ms, auralis_batch_result& record);

}  // namespace auralis
