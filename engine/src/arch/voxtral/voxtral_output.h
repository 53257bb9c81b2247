// What a decoded clip gives: its tokens without the final end token as raw
// text, the text trimmed of surrounding white space, and one segment over
// the whole clip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_model.h"
#include "runtime/result.h"

namespace auralis::voxtral {

struct ClipOutput {
    std::string raw_text;
    std::string text;
    auralis_segment segment;
};

ClipOutput clip_output(const VoxtralModel& model, std::vector<int32_t> tokens, int32_t n_samples);

}  // namespace auralis::voxtral
