/*
 * Turns request parameters into the prefix rows given to the encoder, and its log probabilities
 * back into text. Decoding takes the greedy CTC path, may read the language from the first token,
 * then fills the session's tokens, text, raw text and a single segment. Tokens and segments are
 * appended, so the session must arrive with its previous result cleared.
 */
#include "arch/sensevoice/sensevoice_decode.h"

#include <cmath>
#include <cstring>
#include <string>

#include "blocks/decoding/greedy.h"

namespace auralis {

namespace {

constexpr const char* kLanguages[] = {"zh", "en", "yue", "ja", "ko"};

// Null, empty and "auto" all leave the language to the model; sensevoice_language_token maps the
// same three to lang_auto.
bool detects_language(const char* requested) {
    return requested == nullptr || requested[0] == '\0' || std::strcmp(requested, "auto") == 0;
}

// Removes one space at most; further leading spaces stay.
std::string without_leading_space(std::string text) {
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

// The language a control piece "<|xx|>" names, or "" for any other piece.
std::string language_of(const Tokenizer& tokenizer, int32_t id) {
    if (!tokenizer.is_control(id)) return {};
    const std::string text = without_leading_space(tokenizer.decode(&id, 1));
    // The size check comes first: it keeps the offsets in range and guarantees a non-empty inner
    // part. "<|en|>" has 6 characters, so substr(2, 2) gives "en".
    if (text.size() <= 4 || text.compare(0, 2, "<|") != 0 || text.compare(text.size() - 2, 2, "|>") != 0) return {};
    const std::string inner = text.substr(2, text.size() - 4);
    for (const char* code : kLanguages) {
        if (inner == code) return inner;
    }
    // A well-formed piece outside kLanguages, such as "<|nospeech|>", also ends here and does not
    // count as a language.
    return {};
}

}  // namespace

int32_t sensevoice_language_token(const SenseVoiceHparams& hp, const char* language) {
    if (language == nullptr) return hp.lang_auto;
    const std::pair<const char*, int32_t> rows[] = {{"zh", hp.lang_zh},   {"en", hp.lang_en},
                                                    {"yue", hp.lang_yue}, {"ja", hp.lang_ja},
                                                    {"ko", hp.lang_ko},   {"nospeech", hp.lang_nospeech}};
    for (const auto& [code, row] : rows) {
        if (std::strcmp(language, code) == 0) return row;
    }
    // An unknown code is not an error and falls back to automatic detection.
    return hp.lang_auto;
}

SenseVoicePrefix sensevoice_prefix(const SenseVoiceHparams& hp, const auralis_run_params* params) {
    SenseVoicePrefix prefix;
    prefix.language = sensevoice_language_token(hp, params != nullptr ? params->language : nullptr);
    // Only an explicit OFF selects woitn; null params or any other toggle value selects withitn.
    const bool plain = params != nullptr && params->itn == AURALIS_TOGGLE_OFF;
    prefix.textnorm = plain ? hp.woitn : hp.withitn;
    return prefix;
}

auralis_status sensevoice_ctc_decode(SenseVoiceSession& session, const SenseVoiceModel& model,
                                     const auralis_run_params* params, const float* log_probs, int32_t frames,
                                     int32_t vocab, const char* language, int32_t n_samples) {
    const int64_t start = ggml_time_us();
    std::vector<int32_t>& ids = session.ctc_ids;
    ids.clear();
    std::vector<DecodedToken> picks;
    ctc_greedy_path(log_probs, frames, vocab, kSenseVoiceBlank, picks);
    for (const DecodedToken& pick : picks) ids.push_back(pick.id);
    // With nothing but blanks the status is still OK, but text, segments and the valid flag are
    // left as they were.
    if (ids.empty()) {
        session.decode_us = ggml_time_us() - start;
        return AURALIS_STATUS_OK;
    }
    const Tokenizer& tokenizer = model.vocabulary;
    if (detects_language(language)) {
        // Just the first token is examined, and an unrecognised one leaves session.language
        // unchanged.
        const std::string detected = language_of(tokenizer, ids.front());
        if (!detected.empty()) session.language = detected;
    }
    const bool specials = params != nullptr && params->include_special_tokens;
    std::vector<int32_t> text_ids;
    for (int32_t id : ids) {
        auralis_token token;
        token.id = id;
        token.text = tokenizer.decode(&id, 1);
        token.word = -1;
        session.tokens.push_back(std::move(token));
        // session.tokens keeps control pieces in every case; the option decides only whether they
        // reach the text.
        if (specials || !tokenizer.is_control(id)) text_ids.push_back(id);
    }
    session.text = without_leading_space(tokenizer.decode(text_ids.data(), int64_t(text_ids.size())));
    // Decoded from all ids and not trimmed, so control pieces and a leading space remain here.
    session.raw_text = tokenizer.decode(ids.data(), int64_t(ids.size()));
    auralis_segment segment;
    segment.text = session.text;
    // The segment ends at the clip's duration, taken from its samples and not from the frames:
    // 40,000 samples at 16 kHz give 2500 ms.
    segment.end_ms = std::llround(double(n_samples) * 1000.0 / double(model.hparams.sample_rate));
    segment.n_tokens = int32_t(session.tokens.size());
    session.segments.push_back(std::move(segment));
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.valid = true;
    session.decode_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
