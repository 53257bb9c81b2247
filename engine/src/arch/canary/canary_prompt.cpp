/*
 * Translates a run's request into the token sequence the decoder starts from. run_choice settles
 * languages, task and punctuation; the lookups turn codes into ids and check the pair; one of two
 * builders then lays out the ids in the fixed order of its format. For the longer format,
 * prefix_tokens must run first, because its result is appended to the prompt. Missing ids travel
 * as negative numbers, and a builder answers them with an empty prompt.
 */
#include "arch/canary/canary_prompt.h"

#include <cstring>
#include <limits>

#include "base/log.h"
#include "text/control_tokens.h"

namespace auralis::canary {

namespace {

bool all_present(std::initializer_list<int32_t> ids) {
    for (int32_t id : ids) {
        if (id < 0) return false;
    }
    return true;
}

}  // namespace

RunChoice run_choice(const auralis_run_params* params) {
    RunChoice c;
    if (params == nullptr) return c;
    if (params->language != nullptr) c.source = params->language;
    c.translate = params->task == AURALIS_TASK_TRANSLATE;
    // A target language given without the translate task is ignored: language "de" with target
    // "fr" transcribes to "de".
    c.target = c.translate && params->target_language != nullptr ? params->target_language : c.source;
    c.pnc = params->pnc != AURALIS_TOGGLE_OFF;
    return c;
}

int32_t lang_token_id(const CanaryHparams& hp, const char* code) {
    if (code == nullptr) return -1;
    for (size_t i = 0; i < hp.lang_list.size(); ++i) {
        // The first entry with this code wins, and lang_ids must run parallel to lang_list.
        if (hp.lang_list[i] == code) return hp.lang_ids[i];
    }
    return -1;
}

bool pair_advertised(const CanaryHparams& hp, const char* source, const char* target) {
    if (hp.translation_pairs.empty()) return true;
    // Rejects null before the std::string below is built from it, which would be undefined.
    if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
    const std::string pair = std::string(source) + ">" + target;
    for (const std::string& entry : hp.translation_pairs) {
        if (entry == pair) return true;
    }
    return false;
}

std::vector<int32_t> build_prompt_canary(const CanaryHparams& hp, int32_t source, int32_t target, bool translate,
                                         bool pnc) {
    const SpecialIds& s = hp.special;
    // Differing languages select the translate token even when translate is false. The transcribe
    // token also serves a model that has no translate token.
    const int32_t task = (translate || target != source) && s.translate >= 0 ? s.translate : s.transcribe;
    const int32_t punctuation = pnc ? s.pnc : s.nopnc;
    if (!all_present({s.startoftranscript, source, target, task, punctuation})) return {};
    return {s.startoftranscript, source, task, target, punctuation};
}

std::vector<int32_t> build_prompt_canary2(const Tokenizer& vocabulary, const CanaryHparams& hp, int32_t source,
                                          int32_t target, bool pnc, const std::vector<int32_t>& prefix) {
    const SpecialIds& s = hp.special;
    // The bytes are U+2581 in UTF-8. Without single_sp the 0 merely lets all_present pass; it is
    // not put into the prompt.
    const int32_t word_start = hp.single_sp ? vocabulary.token_id("\xE2\x96\x81") : 0;
    const int32_t emotion = vocabulary.token_id("<|emo:undefined|>");
    const int32_t punctuation = pnc ? s.pnc : s.nopnc;
    if (!all_present({word_start, s.startofcontext, s.startoftranscript, emotion, source, target, punctuation, s.noitn,
                      s.notimestamp, s.nodiarize})) {
        return {};
    }
    std::vector<int32_t> ids;
    if (hp.single_sp) ids.push_back(word_start);
    // These nine ids, plus the word start, are the 9 or 10 tokens that canary_model.cpp counts by
    // hand.
    for (int32_t id : {s.startofcontext, s.startoftranscript, emotion, source, target, punctuation, s.noitn,
                       s.notimestamp, s.nodiarize}) {
        ids.push_back(id);
    }
    ids.insert(ids.end(), prefix.begin(), prefix.end());
    return ids;
}

auralis_status prefix_tokens(const Tokenizer& vocabulary, const CanaryHparams& hp, const char* prefix,
                             const std::string& language, std::vector<int32_t>& out) {
    out.clear();
    if (prefix == nullptr || prefix[0] == '\0') return AURALIS_STATUS_OK;
    // Runs before any splitting, so control tokens written in the caller's text cannot steer the
    // decoder.
    if (auto s = check_control_tokens(vocabulary, prefix, "prefix"); s) return s;
    if (hp.single_sp) return vocabulary.encode_sentencepiece(prefix, out, 0, -1, false);
    int64_t first = -1, end = -1;  // a later entry of the same code wins
    for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
        if (hp.lang_codes[i] != language) continue;
        first = hp.lang_offsets[i];
        end = first + hp.lang_sizes[i];
    }
    // Covers both a language without an entry, where first is still -1, and an entry of size zero.
    if (first < 0 || end <= first) {
        engine_log(kLogError, "canary run: no tokenizer for prefix language '%s'", language.c_str());
        return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // The sum is kept in 64 bits: offset 2147483000 plus size 1000 is 2147484000, beyond int32_t,
    // so the range is passed with -1, an open end, instead of a wrapped number.
    const int32_t last = end > std::numeric_limits<int32_t>::max() ? -1 : int32_t(end);
    return vocabulary.encode_sentencepiece(prefix, out, int32_t(first), last, true);
}

}  // namespace auralis::canary
