#include "arch/whisper/whisper_segments.h"

namespace auralis::whisper {

namespace {

bool is_timestamp(int32_t id, const WindowTokens& w) { return id >= w.timestamp_begin && id < w.n_vocab; }

int64_t time_ms(const WindowTokens& w, int32_t timestamp) {
    return w.start_ms + int64_t(timestamp - w.timestamp_begin) * 20;
}

void push_segment(WindowSegments& out, std::string text, int64_t start, int64_t end) {
    if (text.empty()) return;
    auralis_segment s;
    s.text = std::move(text);
    s.start_ms = start;
    s.end_ms = end;
    out.segments.push_back(std::move(s));
}

// No closed pair: the whole window is one segment, ending at its last
// timestamp other than <|0.00|> (else half the window's frames).
void open_window(const std::vector<int32_t>& t, const Tokenizer& tok, const WindowTokens& w, WindowSegments& out) {
    int64_t units = w.window_frames / 2;
    for (size_t i = t.size(); i-- > 0;) {
        if (is_timestamp(t[i], w) && t[i] != w.timestamp_begin) {
            units = t[i] - w.timestamp_begin;
            break;
        }
    }
    if (t.empty()) return;
    if (w.want_ts) {
        push_segment(out, segment_text(t, 0, t.size(), w.timestamp_begin, w.n_vocab, tok), w.start_ms,
                     w.start_ms + units * 20);
    }
    out.token_lists.push_back(t);
}

}  // namespace

std::string trim_whitespace(const std::string& text) {
    const char* space = " \t\n\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, int32_t timestamp_begin,
                         int32_t n_vocab, const Tokenizer& tokenizer) {
    std::vector<int32_t> text;
    for (size_t i = from; i < to && i < tokens.size(); ++i) {
        const int32_t id = tokens[i];
        const bool timestamp = id >= timestamp_begin && id < n_vocab;
        if (id >= 0 && id <= kLastTextToken && !timestamp) text.push_back(id);
    }
    if (text.empty()) return {};
    return trim_whitespace(tokenizer.decode(text.data(), int64_t(text.size())));
}

WindowSegments whisper_window_segments(const std::vector<int32_t>& t, const Tokenizer& tokenizer,
                                       const WindowTokens& w) {
    WindowSegments out;
    out.consumed_frames = w.window_frames;
    const size_t n = t.size();
    out.kept_tokens = n;
    std::vector<size_t> slices;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (is_timestamp(t[i], w) && is_timestamp(t[i + 1], w)) slices.push_back(i + 1);
    }
    const bool single_ending = n >= 2 && !is_timestamp(t[n - 2], w) && is_timestamp(t[n - 1], w);
    if (slices.empty()) {
        open_window(t, tokenizer, w, out);
        return out;
    }
    if (single_ending) {
        slices.push_back(n);
    } else {
        slices.back() += 1;
    }
    size_t last = 0;
    for (size_t k = 0; k < slices.size(); ++k) {
        const size_t s = slices[k];
        const bool final_slice = k + 1 == slices.size();
        if (last < s && is_timestamp(t[last], w)) {
            const size_t e = (final_slice && !single_ending) ? s - 2 : s - 1;
            if (last <= e && e < n && is_timestamp(t[e], w)) {
                if (w.want_ts) {
                    const int64_t start = time_ms(w, t[last]);
                    const int64_t end = std::max(start, time_ms(w, t[e]));
                    push_segment(out, segment_text(t, last, s, w.timestamp_begin, w.n_vocab, tokenizer), start, end);
                }
                out.token_lists.emplace_back(t.begin() + long(last), t.begin() + long(s));
            }
        }
        last = s;
    }
    if (!single_ending) {
        const size_t s = slices.back();
        if (s >= 2 && s - 2 < n && is_timestamp(t[s - 2], w)) {
            out.consumed_frames = (t[s - 2] - w.timestamp_begin) * 2;
            out.kept_tokens = s;
        }
    }
    return out;
}

}  // namespace auralis::whisper
