/*
 * Reads the time and speaker tags that the model writes into its text and turns them into words,
 * segments and turns. Both parsers scan left to right, gather plain characters until a complete
 * tag matches, then jump past it; a malformed tag is kept as ordinary text. A time tag closes the
 * text before it, while a speaker tag opens the text after it. Tag times restart after each
 * window, so the word collector carries a wrap count from one tag to the next.
 */
#include "arch/granite_speech/granite_speech_tags.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace auralis::granite {

namespace {

// Centiseconds in one window of tag times.
constexpr int64_t kWindowCentiseconds = 1000;
constexpr int64_t kMsPerCentisecond = 10;
constexpr int64_t kLargestTagNumber = std::numeric_limits<int32_t>::max();
constexpr std::string_view kTimeTagOpening = "[T:";
constexpr std::string_view kSpeakerTagOpening = "[Speaker ";

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_tag_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_tag_space(s.back())) s.remove_suffix(1);
    return s;
}

// The digits at `pos` as a number up to kLargestTagNumber; none without a
// digit or above it. `pos` moves past the digits.
std::optional<int64_t> tag_number(std::string_view text, size_t& pos) {
    const size_t first = pos;
    int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        // Checked after every digit, so the 64-bit value cannot overflow however long the digit
        // run is.
        if (value > kLargestTagNumber) return std::nullopt;
        ++pos;
    }
    if (pos == first) return std::nullopt;
    return value;
}

struct TimeTag {
    int64_t value = 0;
    size_t end = 0;  // just past the "]"
};

// Takes `pos` by value, so a failed match moves nothing for the caller. Spaces are allowed around
// the number: "[T: 45 ]" reads as 45.
std::optional<TimeTag> time_tag_at(std::string_view text, size_t pos) {
    if (text.substr(pos, kTimeTagOpening.size()) != kTimeTagOpening) return std::nullopt;
    pos += kTimeTagOpening.size();
    while (pos < text.size() && is_tag_space(text[pos])) ++pos;
    const std::optional<int64_t> value = tag_number(text, pos);
    if (!value) return std::nullopt;
    while (pos < text.size() && is_tag_space(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != ']') return std::nullopt;
    return TimeTag{*value, pos + 1};
}

// Each word starts where the previous tag ended, so tags have to be fed in text order.
class WordCollector {
public:
    explicit WordCollector(std::vector<auralis_word>& words) : words_(words) {}

    void tag(std::string_view piece, int64_t value) {
        // A value lower than the last means a new window began; an equal one does not count. After
        // 950, a tag of 12 gives (1 × 1000 + 12) × 10 = 10120 ms.
        if (has_tag_ && value < last_value_) ++wraps_;
        has_tag_ = true;
        last_value_ = value;
        const int64_t end = (wraps_ * kWindowCentiseconds + value) * kMsPerCentisecond;
        add(piece, end);
        // Moved on even when add() drops the piece, so a silence written as "_" still delays the
        // next word: "_ [T:50] hi [T:80]" puts "hi" at 500 to 800 ms.
        previous_end_ = end;
    }
    // Text after the last tag ends with the clip, but not before its own start if that tag lies
    // beyond the clip's duration.
    void finish(std::string_view piece, int64_t duration_ms) { add(piece, std::max(previous_end_, duration_ms)); }

private:
    void add(std::string_view piece, int64_t end) {
        const std::string_view word = trimmed(piece);
        if (word.empty() || word == "_") return;
        auralis_word w;
        w.text = std::string(word);
        w.start_ms = previous_end_;
        w.end_ms = end;
        words_.push_back(std::move(w));
    }

    std::vector<auralis_word>& words_;
    bool has_tag_ = false;
    int64_t last_value_ = 0;
    int64_t wraps_ = 0;
    int64_t previous_end_ = 0;
};

// Speaker 0 stands for text before the first tag; real tags start at 1.
struct Piece {
    int32_t speaker = 0;
    std::string text;
};

}  // namespace

// The returned text is rebuilt from the kept words joined by single spaces, so tags, "_" marks and
// uneven spacing are gone from it.
std::string granite_parse_word_timestamps(std::string_view text, int64_t duration_ms, std::vector<auralis_word>& words,
                                          std::vector<auralis_segment>& segments) {
    words.clear();
    segments.clear();
    WordCollector collector(words);
    std::string pending;
    for (size_t pos = 0; pos < text.size();) {
        const std::optional<TimeTag> tag = text[pos] == '[' ? time_tag_at(text, pos) : std::nullopt;
        if (!tag) {
            pending += text[pos++];
            continue;
        }
        collector.tag(pending, tag->value);
        pending.clear();
        pos = tag->end;
    }
    collector.finish(pending, duration_ms);
    std::string clean;
    for (const auralis_word& w : words) clean += (clean.empty() ? "" : " ") + w.text;
    if (!words.empty()) {
        auralis_segment s;
        s.text = clean;
        s.start_ms = words.front().start_ms;
        s.end_ms = words.back().end_ms;
        s.n_words = int32_t(words.size());
        segments.push_back(std::move(s));
    }
    return clean;
}

// Writes its outputs only on a match. The colon and one space after the bracket are optional: for
// "[Speaker 2]: hi" at position 0, speaker is 2 and text_start is 13.
bool granite_match_speaker_tag(std::string_view text, size_t pos, int32_t& speaker, size_t& text_start) {
    if (pos > text.size() || text.substr(pos, kSpeakerTagOpening.size()) != kSpeakerTagOpening) return false;
    size_t at = pos + kSpeakerTagOpening.size();
    const std::optional<int64_t> value = tag_number(text, at);
    if (!value || *value < 1 || at >= text.size() || text[at] != ']') return false;
    ++at;
    if (at < text.size() && text[at] == ':') ++at;
    if (at < text.size() && text[at] == ' ') ++at;
    speaker = int32_t(*value);
    text_start = at;
    return true;
}

bool granite_parse_speaker_turns(std::string_view text, std::vector<auralis_segment>& segments,
                                 std::vector<auralis_speaker_turn>& turns, std::string& clean) {
    std::vector<Piece> pieces(1);
    for (size_t pos = 0; pos < text.size();) {
        int32_t speaker = 0;
        size_t start = 0;
        if (text[pos] == '[' && granite_match_speaker_tag(text, pos, speaker, start)) {
            pieces.push_back({speaker, {}});
            pos = start;
            continue;
        }
        pieces.back().text += text[pos++];
    }
    // Only the initial untagged piece exists, so no tag was found; returning before the clears
    // leaves the caller's outputs as they were.
    if (pieces.size() == 1) return false;
    segments.clear();
    turns.clear();
    clean.clear();
    for (const Piece& piece : pieces) {
        const std::string_view t = trimmed(piece.text);
        // Blank text before the first tag is dropped, but a tagged piece without text still gives
        // a segment and a turn.
        if (piece.speaker == 0 && t.empty()) continue;
        auralis_segment s;
        s.text = std::string(t);
        s.speaker = piece.speaker;
        segments.push_back(std::move(s));
        if (!clean.empty() && !t.empty()) clean += ' ';
        clean += t;
        // The tag gives only a speaker number, so the turn's other fields get fixed values, not
        // measured ones.
        if (piece.speaker > 0) turns.push_back({0, 0, piece.speaker, std::nanf("")});
    }
    return true;
}

}  // namespace auralis::granite
