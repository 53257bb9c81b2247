#include "text/pretokenizer.h"

#include <optional>

#include "text/unicode.h"

namespace auralis {

namespace {

using unicode::unicode_flags;

constexpr uint32_t kCarriageReturn = 0x0D;
constexpr uint32_t kLineFeed = 0x0A;
constexpr uint32_t kSpace = 0x20;
constexpr uint32_t kApostrophe = 0x27;
constexpr uint32_t kSolidus = 0x2F;
constexpr uint32_t kNone = 0xFFFFFFFF;  // "no code point": outside the text

// The code points of [start, end) with their classes; any position outside
// has no code point and no flags.
class Text {
public:
    Text(const std::vector<uint32_t>& code_points, size_t start, size_t end)
        : cpts_(code_points), start_(start), end_(end) {}

    size_t end() const { return end_; }
    bool inside(size_t p) const { return p >= start_ && p < end_; }
    uint32_t at(size_t p) const { return inside(p) ? cpts_[p] : kNone; }
    uint16_t flags(size_t p) const { return inside(p) ? unicode_flags(cpts_[p]) : 0; }

    bool letter(size_t p) const { return flags(p) & unicode::kLetter; }
    bool number(size_t p) const { return flags(p) & unicode::kNumber; }
    bool white(size_t p) const { return flags(p) & unicode::kWhitespace; }
    bool line_break(size_t p) const { return at(p) == kCarriageReturn || at(p) == kLineFeed; }
    // None of white space, letter or number, but some category.
    bool punctuation_like(size_t p) const {
        const uint16_t f = flags(p);
        return none_of_three(f) && (f & unicode::kCategoryBits) != 0;
    }
    static bool none_of_three(uint16_t f) {
        return (f & (unicode::kWhitespace | unicode::kLetter | unicode::kNumber)) == 0;
    }

    // The end of the longest run from q of code points that satisfy `in`.
    template <typename Predicate>
    size_t run_end(size_t q, Predicate in) const {
        while (inside(q) && in(q)) ++q;
        return q;
    }

private:
    const std::vector<uint32_t>& cpts_;
    size_t start_;
    size_t end_;
};

// Piece ends; an end not beyond the last one is dropped, so no piece is empty.
class Ends {
public:
    explicit Ends(size_t start) : last_(start) {}
    void add(size_t end) {
        if (end > last_) {
            ends_.push_back(end);
            last_ = end;
        }
    }
    std::vector<size_t> take() { return std::move(ends_); }

private:
    std::vector<size_t> ends_;
    size_t last_;
};

uint32_t ascii_lower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// 's 't 'm 'd 're 've 'll at p: the end of the contraction, or none. With
// `any_case`, ASCII capitals count as their lowercase letters.
std::optional<size_t> contraction(const Text& t, size_t p, bool any_case) {
    if (t.at(p) != kApostrophe || !t.inside(p + 1)) {
        return std::nullopt;
    }
    auto letter_at = [&](size_t q) { return any_case ? ascii_lower(t.at(q)) : t.at(q); };
    const uint32_t a = letter_at(p + 1);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') {
        return p + 2;
    }
    if (t.inside(p + 2)) {
        const uint32_t b = letter_at(p + 2);
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
            return p + 3;
        }
    }
    return std::nullopt;
}

// A white-space run from p, shared by "qwen2", "granite" and "tekken": up to
// the last line break inside it; else all but its last code point when it
// does not end the text; else all of it. 0 when p is no white space.
size_t white_space_piece_end(const Text& t, size_t p) {
    const size_t run = t.run_end(p, [&](size_t q) { return t.white(q); });
    size_t after_break = 0;
    for (size_t q = p; q < run; ++q) {
        if (t.line_break(q)) after_break = q + 1;
    }
    if (after_break != 0) return after_break;
    const size_t n = run - p;
    if (n >= 2 && run < t.end()) return run - 1;
    return run;  // n <= 1, or the run ends the text
}

size_t gpt2_step(const Text& t, size_t p, Ends& ends) {
    if (auto end = contraction(t, p, false)) {
        ends.add(*end);
        return *end;
    }
    const size_t q = t.at(p) == kSpace ? p + 1 : p;
    size_t end = 0;
    if (t.letter(q)) {
        end = t.run_end(q, [&](size_t i) { return t.letter(i); });
    } else if (t.number(q)) {
        end = t.run_end(q, [&](size_t i) { return t.number(i); });
    } else if (t.punctuation_like(q)) {
        end = t.run_end(q, [&](size_t i) { return t.punctuation_like(i); });
    } else if (t.white(p)) {
        const size_t run = t.run_end(p, [&](size_t i) { return t.white(i); });
        if (run == t.end() || run - p == 1) {
            end = run;
        } else {
            for (size_t i = p + 1; i < run; ++i) ends.add(i);  // n - 1 one-code-point pieces
            return run - 1;
        }
    } else {
        end = p + 1;
    }
    ends.add(end);
    return end;
}

// "qwen2" and "granite" differ in two rules only.
struct QwenFamily {
    size_t max_digits;              // 1 for qwen2, 3 for granite
    bool breaks_after_punctuation;  // qwen2 takes CR/LF after a punctuation run
};

size_t qwen_family_step(const Text& t, size_t p, Ends& ends, QwenFamily family) {
    const uint32_t c = t.at(p);
    size_t end = 0;
    if (auto contracted = contraction(t, p, true)) {
        end = *contracted;
    } else if (!t.line_break(p) && !t.number(p) && (t.letter(p) || t.letter(p + 1))) {
        end = t.run_end(p + 1, [&](size_t i) { return t.letter(i); });
    } else if (t.number(p)) {
        end = p + 1;
        while (end - p < family.max_digits && t.number(end)) ++end;
    } else if (Text::none_of_three(c == kSpace ? t.flags(p + 1) : t.flags(p)) &&
               (t.flags(p) & unicode::kCategoryBits)) {
        const size_t from = c == kSpace ? p + 1 : p;
        end = t.run_end(from, [&](size_t i) { return t.punctuation_like(i); });
        if (family.breaks_after_punctuation) {
            end = t.run_end(end, [&](size_t i) { return t.line_break(i); });
        }
    } else if (size_t white_end = white_space_piece_end(t, p); white_end > p) {
        end = white_end;
    } else {
        end = p + 1;
    }
    ends.add(end);
    return end;
}

// Tekken's case classes: a letter that is not ASCII lowercase (upper) or not
// ASCII uppercase (lower); marks and non-ASCII letters are in both.
bool tekken_is_upper_class(const Text& t, size_t p) {
    const uint32_t c = t.at(p);
    return (t.letter(p) && !(c >= 'a' && c <= 'z')) || (t.flags(p) & unicode::kMark);
}

bool tekken_is_lower_class(const Text& t, size_t p) {
    const uint32_t c = t.at(p);
    return (t.letter(p) && !(c >= 'A' && c <= 'Z')) || (t.flags(p) & unicode::kMark);
}

// Some upper-class code points (maybe none) followed by at least one
// lower-class one, from s: the first match a backtracking search finds.
std::optional<size_t> tekken_upper_then_lower(const Text& t, size_t s) {
    size_t i = t.run_end(s, [&](size_t q) { return tekken_is_upper_class(t, q); });
    if (tekken_is_lower_class(t, i)) {
        return t.run_end(i, [&](size_t q) { return tekken_is_lower_class(t, q); });
    }
    for (; i > s; --i) {
        if (tekken_is_lower_class(t, i - 1)) return i;
    }
    return std::nullopt;
}

size_t tekken_step(const Text& t, size_t p, Ends& ends) {
    const bool may_lead = t.inside(p) && !t.line_break(p) && !t.letter(p) && !t.number(p);
    auto upper_then_lower_run = [&](size_t from) {
        const size_t upper = t.run_end(from, [&](size_t q) { return tekken_is_upper_class(t, q); });
        return t.run_end(upper, [&](size_t q) { return tekken_is_lower_class(t, q); });
    };
    size_t end = 0;
    std::optional<size_t> match;
    if (may_lead && (match = tekken_upper_then_lower(t, p + 1))) {
        end = *match;
    } else if ((match = tekken_upper_then_lower(t, p))) {
        end = *match;
    } else if (may_lead && tekken_is_upper_class(t, p + 1)) {
        end = upper_then_lower_run(p + 1);
    } else if (tekken_is_upper_class(t, p)) {
        end = upper_then_lower_run(p);
    } else if (t.number(p)) {
        end = p + 1;
    } else if (size_t s = (t.at(p) == kSpace && t.inside(p + 1) && Text::none_of_three(t.flags(p + 1))) ? p + 1 : p;
               Text::none_of_three(t.flags(s))) {
        end = t.run_end(s, [&](size_t q) { return t.inside(q) && Text::none_of_three(t.flags(q)); });
        end = t.run_end(end, [&](size_t q) { return t.line_break(q) || t.at(q) == kSolidus; });
    } else if (size_t white_end = white_space_piece_end(t, p); white_end > p) {
        end = white_end;
    } else {
        end = p + 1;
    }
    ends.add(end);
    return end;
}

template <typename Step>
std::vector<size_t> split(const std::vector<uint32_t>& code_points, size_t start, size_t end, Step step) {
    const Text text(code_points, start, end);
    Ends ends(start);
    for (size_t p = start; p < end;) {
        p = step(text, p, ends);
    }
    return ends.take();
}

using Splitter = std::vector<size_t> (*)(const std::vector<uint32_t>&, size_t, size_t);

// Cuts `text` with `splitter` and writes each piece with `write_code_point`.
template <typename Write>
std::vector<std::string> pieces_of(std::string_view text, Splitter splitter, Write write_code_point) {
    const std::vector<uint32_t> code_points = unicode::unicode_cpts_from_utf8(text);
    const std::vector<size_t> ends = splitter(code_points, 0, code_points.size());
    std::vector<std::string> pieces;
    pieces.reserve(ends.size());
    size_t begin = 0;
    for (size_t end : ends) {
        std::string piece;
        for (size_t i = begin; i < end; ++i) write_code_point(code_points[i], piece);
        pieces.push_back(std::move(piece));
        begin = end;
    }
    return pieces;
}

void write_byte_level(uint32_t code_point, std::string& out) {
    const auto& table = unicode::byte_unicode_tables();
    for (char byte : unicode::utf8_encode(code_point)) {
        out += table.byte_strings[static_cast<uint8_t>(byte)];
    }
}

void write_plain(uint32_t code_point, std::string& out) { out += unicode::utf8_encode(code_point); }

}  // namespace

std::vector<size_t> split_gpt2_offsets(const std::vector<uint32_t>& code_points, size_t start, size_t end) {
    return split(code_points, start, end, gpt2_step);
}

std::vector<size_t> split_qwen2_offsets(const std::vector<uint32_t>& code_points, size_t start, size_t end) {
    return split(code_points, start, end, [](const Text& t, size_t p, Ends& ends) {
        return qwen_family_step(t, p, ends, QwenFamily{1, true});
    });
}

std::vector<size_t> split_granite_offsets(const std::vector<uint32_t>& code_points, size_t start, size_t end) {
    return split(code_points, start, end, [](const Text& t, size_t p, Ends& ends) {
        return qwen_family_step(t, p, ends, QwenFamily{3, false});
    });
}

std::vector<size_t> split_tekken_offsets(const std::vector<uint32_t>& code_points, size_t start, size_t end) {
    return split(code_points, start, end, tekken_step);
}

std::vector<std::string> pretokenize_gpt2(std::string_view text) {
    return pieces_of(text, split_gpt2_offsets, write_byte_level);
}

std::vector<std::string> pretokenize_qwen2(std::string_view text) {
    return pieces_of(text, split_qwen2_offsets, write_byte_level);
}

std::vector<std::string> pretokenize_granite(std::string_view text) {
    return pieces_of(text, split_granite_offsets, write_byte_level);
}

std::vector<std::string> pretokenize_tekken(std::string_view text) {
    return pieces_of(text, split_tekken_offsets, write_byte_level);
}

std::vector<std::string> pretokenize_for_char(std::string_view text) {
    return pieces_of(text, split_gpt2_offsets, write_plain);
}

}  // namespace auralis
