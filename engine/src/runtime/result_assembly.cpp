/*
 * Turns decoded tokens into a session's tokens, words, single segment and texts. assemble_result
 * filters and times the tokens, build_words groups them, and settle_result finally drops the
 * detail the caller did not ask for. That reduction has to come last, because words and the
 * segment are derived from the full token list. Results are appended to the session's vectors, and
 * word indices are taken from the size of session.words, so both lists must be empty at the start.
 */
#include "runtime/result_assembly.h"

#include <cmath>

namespace auralis {

namespace {

bool lower_ascii(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_letter(char c) { return lower_ascii(c) || (c >= 'A' && c <= 'Z'); }

// The three bytes are the UTF-8 form of U+2581, the mark SentencePiece puts at the start of a
// word. The casts matter where char is signed, since a negative value would never equal 0xE2.
bool is_word_start(const std::string& piece) {
    return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
           static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

std::string decode_range(const Tokenizer& tokenizer, const std::vector<auralis_token>& tokens, size_t first,
                         size_t count) {
    std::vector<int32_t> ids;
    ids.reserve(count);
    for (size_t i = first; i < first + count; ++i) ids.push_back(tokens[i].id);
    return tokenizer.decode(ids.data(), static_cast<int64_t>(ids.size()));
}

// Needs at least one token, as it calls tokens.back(). A word is stored only when the next one
// starts, so session.words.size() is the index of the word still open. If tokens 0 and 2 of three
// carry the mark, word 0 gets tokens 0 and 1, and word 1 gets token 2.
void build_words(auralis_session& session, const Tokenizer& tokenizer) {
    std::vector<auralis_token>& tokens = session.tokens;
    auralis_word pending;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The first token opens a word even without the mark; a later token without it joins the
        // word before.
        if (i == 0 || is_word_start(tokenizer.token_text(tokens[i].id))) {
            if (i > 0) {
                pending.end_ms = tokens[i - 1].end_ms;
                pending.n_tokens = static_cast<int32_t>(i) - pending.first_token;
                session.words.push_back(pending);
            }
            pending = auralis_word{};
            pending.start_ms = tokens[i].start_ms;
            pending.first_token = static_cast<int32_t>(i);
        }
        tokens[i].segment = 0;
        tokens[i].word = static_cast<int32_t>(session.words.size());
    }
    pending.end_ms = tokens.back().end_ms;
    pending.n_tokens = static_cast<int32_t>(tokens.size()) - pending.first_token;
    session.words.push_back(pending);
    for (auralis_word& word : session.words) {
        word.text = decode_range(tokenizer, tokens, size_t(word.first_token), size_t(word.n_tokens));
        if (!word.text.empty() && word.text.front() == ' ') word.text.erase(0, 1);
    }
}

}  // namespace

// Only the space character is collapsed; tabs and newlines stay. Leading spaces are dropped
// because the output is still empty, and at most one trailing space can remain, so a single pop is
// enough. "  a  b " becomes "a b".
std::string collapse_spaces(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void apply_granularity(auralis_session& session, int32_t granularity) {
    if (granularity == AURALIS_TIMESTAMPS_NONE || granularity == AURALIS_TIMESTAMPS_SEGMENT) {
        session.tokens.clear();
        session.words.clear();
        for (auralis_segment& segment : session.segments) {
            if (granularity == AURALIS_TIMESTAMPS_NONE) segment.start_ms = segment.end_ms = 0;
            // The index ranges are zeroed along with the cleared lists, so that no segment refers
            // to words or tokens that are gone.
            segment.first_word = segment.n_words = segment.first_token = segment.n_tokens = 0;
        }
    } else if (granularity == AURALIS_TIMESTAMPS_WORD) {
        session.tokens.clear();
        for (auralis_word& word : session.words) word.first_token = word.n_tokens = 0;
        for (auralis_segment& segment : session.segments) segment.first_token = segment.n_tokens = 0;
    }
}

void settle_result(auralis_session& session, int32_t requested) {
    // Automatic becomes token level here, and the session records that resolved value rather than
    // the request.
    const int32_t granularity = requested == AURALIS_TIMESTAMPS_AUTO ? AURALIS_TIMESTAMPS_TOKEN : requested;
    apply_granularity(session, granularity);
    session.timestamps = granularity;
    session.valid = true;
}

auralis_token timed_token(const Tokenizer& tokenizer, const DecodedToken& d, double ms_per_frame) {
    auralis_token token;
    token.id = d.id;
    token.text = tokenizer.decode(&d.id, 1);
    token.confidence = d.confidence;
    // Both ends are rounded from absolute frame positions, so a token ends exactly where one
    // starting at the next frame begins. At 12.5 ms per frame, frame 3 with duration 1 gives 38 to
    // 50; adding a rounded duration of 13 would give 51.
    token.start_ms = std::llround(d.frame * ms_per_frame);
    token.end_ms = std::llround((d.frame + d.duration) * ms_per_frame);
    token.segment = 0;
    // A placeholder until build_words assigns the index.
    token.word = -1;
    return token;
}

bool is_hidden_token(const Tokenizer& tokenizer, int32_t id) {
    return tokenizer.is_special(id) || is_locale_tag(tokenizer.token_text(id));
}

// Accepts 2 or 3 lowercase letters, a hyphen and 2 to 4 letters in angle brackets. For "<en-US>"
// the language is 2 long, the hyphen is at index 3, the region is 2 long and i stops at 6, the
// closing bracket. "<es-419>" fails because digits are not letters. The final '>' stops both scans
// before the end of the string.
bool is_locale_tag(const std::string& piece) {
    if (piece.size() < 7 || piece.front() != '<' || piece.back() != '>') return false;
    size_t i = 1;
    while (i < piece.size() && lower_ascii(piece[i])) ++i;
    const size_t language = i - 1;
    if (language < 2 || language > 3 || piece[i] != '-') return false;
    const size_t region_start = ++i;
    while (i < piece.size() && ascii_letter(piece[i])) ++i;
    const size_t region = i - region_start;
    return region >= 2 && region <= 4 && i == piece.size() - 1;
}

auralis_status assemble_result(auralis_session& session, const Tokenizer& tokenizer,
                               const std::vector<DecodedToken>& decoded, double ms_per_frame,
                               const auralis_run_params& params) {
    session.tokens.reserve(decoded.size());
    const bool keep_special = params.include_special_tokens;
    for (const DecodedToken& d : decoded) {
        if (!keep_special && is_hidden_token(tokenizer, d.id)) continue;
        session.tokens.push_back(timed_token(tokenizer, d, ms_per_frame));
    }
    // build_words and the front() and back() calls below need a token. When none is left, the
    // session's texts, timestamps and valid flag stay as they were.
    if (session.tokens.empty()) return AURALIS_STATUS_OK;
    build_words(session, tokenizer);

    auralis_segment segment;
    segment.text = collapse_spaces(decode_range(tokenizer, session.tokens, 0, session.tokens.size()));
    segment.start_ms = session.tokens.front().start_ms;
    segment.end_ms = session.tokens.back().end_ms;
    segment.first_word = 0;
    segment.n_words = static_cast<int32_t>(session.words.size());
    segment.first_token = 0;
    segment.n_tokens = static_cast<int32_t>(session.tokens.size());
    segment.speaker = 0;

    // The raw text is decoded from the unfiltered list, so it includes the hidden tokens that the
    // segment text leaves out.
    std::vector<int32_t> all_ids;
    all_ids.reserve(decoded.size());
    for (const DecodedToken& d : decoded) all_ids.push_back(d.id);
    session.raw_text = tokenizer.decode(all_ids.data(), static_cast<int64_t>(all_ids.size()));
    // The text is copied before the segment is moved from on the next line.
    session.text = segment.text;
    session.segments.push_back(std::move(segment));

    settle_result(session, params.timestamps);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
