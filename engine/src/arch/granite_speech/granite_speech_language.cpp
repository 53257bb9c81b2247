/*
 * Finds the language name for a code or name by lower-casing a copy of the input and scanning a
 * small fixed table.
 */
#include "arch/granite_speech/granite_speech_language.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>

namespace auralis::granite {

namespace {

struct Language {
    std::string_view name;
    std::initializer_list<std::string_view> inputs;
};

// Inputs must be written in lower case, because only the caller's text is folded. Matches are
// whole strings: "pt-BR" finds nothing although "pt" is listed.
const Language kLanguages[] = {
    {"German", {"de", "ger", "deu", "german"}},
    {"French", {"fr", "fra", "fre", "french"}},
    {"Spanish", {"es", "spa", "spanish"}},
    {"Portuguese", {"pt", "por", "portuguese"}},
    {"Japanese", {"ja", "jpn", "japanese"}},
    {"Italian", {"it", "ita", "italian"}},
    {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
    {"English", {"en", "eng", "english"}},
};

}  // namespace

std::optional<std::string_view> granite_language_name(std::string_view code_or_name) {
    std::string lower(code_or_name);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes beyond ASCII can become in a signed char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const Language& language : kLanguages) {
        if (std::find(language.inputs.begin(), language.inputs.end(), lower) != language.inputs.end())
            return language.name;
    }
    return std::nullopt;
}

}  // namespace auralis::granite
