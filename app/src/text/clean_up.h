// Turns the engine's raw text into what is stored and typed: filler words
// removed, the user's word fixes applied, white space and punctuation
// spacing normalised, the ends trimmed and the first letter capitalised.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace wordwhirl {

// `settings` is the dictation's settings snapshot; `strip_fillers`,
// `filler_words` and `replacements` of the wrong type disable their step.
std::string clean_up_text(const std::string& text, const nlohmann::ordered_json& settings);

}  // namespace wordwhirl
