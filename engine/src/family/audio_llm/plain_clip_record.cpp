/*
 * Turns one clip's generated tokens into a finished batch record, shortening the caller's token
 * vector on the way.
 */
#include "family/audio_llm/plain_clip_record.h"

#include <string>

namespace auralis {

void fill_plain_clip_record(const Tokenizer& tokenizer, int32_t eos_id, std::vector<int32_t>& tokens,
                            int64_t duration_ms, auralis_batch_result& record) {
    // The empty test comes first because back() on an empty vector is undefined.
    if (!tokens.empty() && tokens.back() == eos_id) tokens.pop_back();
    const std::string text = tokenizer.decode(tokens.data(), int64_t(tokens.size()));
    record.text = text;
    record.raw_text = text;
    record.timestamps = AURALIS_TIMESTAMPS_NONE;
    record.valid = true;
    auralis_segment segment;
    segment.text = text;
    segment.end_ms = duration_ms;
    record.segments.assign(1, segment);
}

}  // namespace auralis
