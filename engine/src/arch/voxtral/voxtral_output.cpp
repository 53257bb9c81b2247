/*
 * Turns a clip's token ids into its text and one segment.
 */
#include "arch/voxtral/voxtral_output.h"

namespace auralis::voxtral {

namespace {

std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(space);
    // Text of white space alone ends here, before npos could enter the length sum.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

ClipOutput clip_output(const VoxtralModel& model, std::vector<int32_t> tokens, int32_t n_samples) {
    if (!tokens.empty() && tokens.back() == model.eos_id) tokens.pop_back();
    ClipOutput out;
    out.raw_text = model.vocabulary.decode(tokens.data(), int64_t(tokens.size()));
    out.text = trimmed(out.raw_text);
    out.segment.text = out.text;
    out.segment.start_ms = 0;
    // Widened before multiplying, since 32 bits would overflow beyond 2147483 samples; 40000
    // samples at 16000 Hz give 2500 ms.
    out.segment.end_ms = int64_t{n_samples} * 1000 / model.hparams.frontend.sample_rate;
    return out;
}

}  // namespace auralis::voxtral
