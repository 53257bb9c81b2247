/*
 * Cuts one window's tokens into timed segments and token runs. whisper_window_segments looks for
 * places where one timestamp directly follows another; with none, whole_window keeps the window in
 * one piece, otherwise slices uses those places as cut points. The consumed values start as the
 * full window, and slices replaces them when the window ends on a pair or leaves tokens after one.
 */
#include "arch/whisper/whisper_segments.h"

#include <algorithm>

#include "arch/whisper/whisper_text.h"

namespace auralis::whisper {

namespace {

// The last id of plain text a segment may hold.
constexpr uint32_t kSegmentLastTextId = 50256;
constexpr int64_t kMsPerStep = 20;
constexpr int32_t kFramesPerStep = 2;

struct Cutter {
    const std::vector<int32_t>& t;
    const Tokenizer& tokenizer;
    int64_t start_ms;
    bool want_ts;
    int32_t ts;
    int32_t n_vocab;

    // An index past the end gives false, so callers may probe without a bounds check; ms() has no
    // such check and needs stamp(i) to be true first.
    bool stamp(size_t i) const { return i < t.size() && t[i] >= ts && t[i] < n_vocab; }
    int64_t ms(size_t i) const { return start_ms + int64_t(t[i] - ts) * kMsPerStep; }

    void add_segment(WindowSegments& out, size_t from, size_t to, int64_t start, int64_t end) const {
        std::string text = segment_text(t, from, to, ts, n_vocab, tokenizer);
        // Such a slice still enters token_lists, so the two lists can differ in length.
        if (text.empty()) return;
        auralis_segment s;
        s.text = std::move(text);
        s.start_ms = start;
        s.end_ms = end;
        out.segments.push_back(std::move(s));
    }

    // No closed pair: the whole window, up to its last timestamp that is not
    // <|0.00|>, or to its end.
    void whole_window(WindowSegments& out, int32_t window_frames) const {
        // In 20 ms steps: 3000 frames are 1500 steps, an end 30000 ms after the window start.
        int64_t units = window_frames / 2;
        for (size_t i = t.size(); i-- > 0;) {
            if (stamp(i) && t[i] != ts) {
                units = t[i] - ts;
                break;
            }
        }
        if (t.empty()) return;
        if (want_ts) add_segment(out, 0, t.size(), start_ms, start_ms + units * kMsPerStep);
        out.token_lists.push_back(t);
    }

    // `ends` must not be empty; each entry is the index of a pair's second timestamp. For 0.00 A
    // 2.00 2.00 B it is {3}, raised to 4 so the slice takes in both closing timestamps; B is left
    // over and the window consumes 4 tokens and 200 frames.
    void slices(WindowSegments& out, std::vector<size_t> ends, bool single_ending) const {
        const size_t n = t.size();
        if (single_ending) {
            ends.push_back(n);
        } else {
            ++ends.back();
        }
        size_t last = 0;
        for (size_t k = 0; k < ends.size(); ++k) {
            const size_t s = ends[k];
            if (last < s && stamp(last)) {
                const bool final_closed = k + 1 == ends.size() && !single_ending;
                // The last slice holds both timestamps of its pair, so its end time sits one place
                // earlier than in the others.
                const size_t e = final_closed ? s - 2 : s - 1;
                if (last <= e && e < n && stamp(e)) {
                    // The max keeps a segment from ending before it starts.
                    if (want_ts) add_segment(out, last, s, ms(last), std::max(ms(last), ms(e)));
                    out.token_lists.emplace_back(t.begin() + std::ptrdiff_t(last), t.begin() + std::ptrdiff_t(s));
                }
            }
            last = s;
        }
        const size_t s = ends.back();
        if (single_ending || s < 2 || !stamp(s - 2)) return;
        out.consumed_frames = (t[s - 2] - ts) * kFramesPerStep;
        // A closing <|0.00|> gives 0 frames here, and consumed_tokens then stays at the full
        // count.
        if (out.consumed_frames >= 1) out.consumed_tokens = s;
    }
};

}  // namespace

std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, int32_t timestamp_begin,
                         int32_t n_vocab, const Tokenizer& tokenizer) {
    std::vector<int32_t> text;
    for (size_t i = from; i < to && i < tokens.size(); ++i) {
        const int32_t id = tokens[i];
        const bool stamp = id >= timestamp_begin && id < n_vocab;
        // The unsigned cast turns a negative id into a huge one, which fails the limit.
        if (uint32_t(id) <= kSegmentLastTextId && !stamp) text.push_back(id);
    }
    if (text.empty()) return {};
    return trim_whitespace(tokenizer.decode(text.data(), int64_t(text.size())));
}

WindowSegments whisper_window_segments(const std::vector<int32_t>& tokens, const Tokenizer& tokenizer,
                                       int64_t window_start_ms, int32_t window_frames, bool want_ts,
                                       int32_t timestamp_begin, int32_t n_vocab) {
    const Cutter cut{tokens, tokenizer, window_start_ms, want_ts, timestamp_begin, n_vocab};
    WindowSegments out;
    out.consumed_frames = window_frames;
    const size_t n = tokens.size();
    out.consumed_tokens = n;
    std::vector<size_t> consecutive;
    for (size_t i = 0; i + 1 < n; ++i) {
        // Three timestamps in a row give two cut points.
        if (cut.stamp(i) && cut.stamp(i + 1)) consecutive.push_back(i + 1);
    }
    if (consecutive.empty()) {
        cut.whole_window(out, window_frames);
        return out;
    }
    const bool single_ending = n >= 2 && !cut.stamp(n - 2) && cut.stamp(n - 1);
    cut.slices(out, std::move(consecutive), single_ending);
    return out;
}

}  // namespace auralis::whisper
