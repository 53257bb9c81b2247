/*
 * Turns a tagged transcript into timed segments, speaker turns and plain text. The parser walks
 * the text once, trying a time tag, then a speaker tag, then taking one byte as words, and a
 * scanner object collects the turns. Times that no tag gave are filled in only after the whole
 * text is read, because they depend on the neighbouring turns. The caller's diarize and timestamps
 * requests are applied last, by blanking fields of the finished records. Without a speaker tag the
 * text passes through unchanged.
 */
#include "arch/moss/moss_result.h"

#include <climits>
#include <cstdint>
#include <limits>

namespace auralis::moss {

namespace {

// The one diarize value that keeps speakers and turns in the result.
constexpr int32_t kDiarizeOn = 2;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A turn while it is being read; -1 marks a time that no tag gave, which fix_times replaces before
// the records are written.
struct TurnDraft {
    int64_t start_ms = -1;
    int64_t end_ms = -1;
    int32_t speaker = 0;
    std::string text;
    bool open = false;
};

std::string trimmed(const std::string& s) {
    const char* space = " \t\n\r";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Holds at most one open turn beside the finished ones. Text goes to the open turn, or to the
// lead-in before the first one.
class TagScanner {
public:
    void close(int64_t end_ms) {
        if (!open_.open) return;
        open_.end_ms = end_ms;
        turns_.push_back(open_);
        open_ = TurnDraft{};
    }
    void open(int64_t start_ms, int32_t speaker) {
        open_ = TurnDraft{};
        open_.start_ms = start_ms;
        open_.speaker = speaker;
        open_.open = true;
    }
    bool is_open() const { return open_.open; }
    std::string& sink() { return open_.open ? open_.text : lead_in_; }
    std::vector<TurnDraft>& turns() { return turns_; }
    const std::string& lead_in() const { return lead_in_; }

private:
    TurnDraft open_;
    std::vector<TurnDraft> turns_;
    std::string lead_in_;
};

// Steps at a "[" that starts a time tag t1 ending at p1; returns where the
// scan goes on.
size_t after_time_tag(std::string_view text, size_t at, int64_t t1, size_t p1, TagScanner& scan) {
    int32_t speaker = 0;
    size_t end = 0;
    // "[1.50][S2]" ends the open turn and starts speaker 2, both at 1500 ms.
    if (moss_speaker_tag(text, p1, speaker, end)) {
        scan.close(t1);
        scan.open(t1, speaker);
        return end;
    }
    int64_t t2 = 0;
    size_t p2 = 0;
    // In "[1.50][2.00][S2]" the first time ends the open turn and the second starts the next,
    // leaving a gap of 500 ms.
    if (moss_time_tag(text, p1, t2, p2) && moss_speaker_tag(text, p2, speaker, end)) {
        if (scan.is_open()) {
            scan.close(t1);
            scan.open(t2, speaker);
            return end;
        }
        // With no turn to end, the first time stays as lead-in text; the scan resumes at the
        // second, which then opens the turn.
        scan.sink().append(text.substr(at, p1 - at));
        return p1;
    }
    // A time tag that ends the text closes the open turn; any other lone time is kept as text.
    if (p1 == text.size() && scan.is_open()) {
        scan.close(t1);
    } else {
        scan.sink().append(text.substr(at, p1 - at));
    }
    return p1;
}

// Starts are settled first, because the second loop borrows the next turn's start for a missing
// end. For "[S1]a[S2]b" over 3000 ms both starts become 0, so the first turn runs 0 to 0 and the
// second 0 to 3000.
void fix_times(std::vector<TurnDraft>& turns, int64_t duration_ms) {
    for (size_t i = 0; i < turns.size(); ++i) {
        TurnDraft& t = turns[i];
        if (t.start_ms < 0) {
            t.start_ms = i == 0 ? 0 : (turns[i - 1].end_ms >= 0 ? turns[i - 1].end_ms : turns[i - 1].start_ms);
        }
        if (t.start_ms < 0) t.start_ms = 0;
    }
    for (size_t i = turns.size(); i-- > 0;) {
        TurnDraft& t = turns[i];
        if (t.end_ms < 0) t.end_ms = i + 1 == turns.size() ? duration_ms : turns[i + 1].start_ms;
        // Tagged times may run backwards or past the clip, so an end is raised to its own start.
        if (t.end_ms < t.start_ms) t.end_ms = t.start_ms;
    }
}

void emit(const std::string& lead_in, const std::vector<TurnDraft>& turns, std::vector<auralis_segment>& segments,
          std::vector<auralis_speaker_turn>& out_turns, std::string& plain) {
    segments.clear();
    out_turns.clear();
    plain.clear();
    const std::string lead = trimmed(lead_in);
    if (!lead.empty()) {
        auralis_segment s;
        s.text = lead;
        // Needs at least one turn, which moss_parse_speaker_tags checks before the call.
        s.end_ms = turns.front().start_ms;
        segments.push_back(s);
        plain = lead;
    }
    for (const TurnDraft& t : turns) {
        auralis_segment s;
        s.text = trimmed(t.text);
        s.start_ms = t.start_ms;
        s.end_ms = t.end_ms;
        s.speaker = t.speaker;
        segments.push_back(s);
        out_turns.push_back({t.start_ms, t.end_ms, t.speaker, std::numeric_limits<float>::quiet_NaN()});
        // A turn without words still gets its segment and turn record, but adds no stray space to
        // the plain text.
        if (s.text.empty()) continue;
        if (!plain.empty()) plain += ' ';
        plain += s.text;
    }
}

}  // namespace

bool moss_time_tag(std::string_view text, size_t at, int64_t& ms, size_t& end) {
    if (at >= text.size() || text[at] != '[') return false;
    size_t i = at + 1;
    int64_t whole = 0;
    // Leaves room for a fraction that rounding can bring to 1000, so the sum in milliseconds can't
    // overflow.
    const int64_t limit = (std::numeric_limits<int64_t>::max() - 1000) / 1000;
    const size_t first = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        whole = whole * 10 + (text[i] - '0');
        if (whole > limit) return false;
    }
    if (i == first || i >= text.size()) return false;
    int64_t fraction = 0;
    if (text[i] == '.') {
        const size_t digits = ++i;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            const size_t n = i - digits;
            if (n < 3) fraction = fraction * 10 + (text[i] - '0');
            // "[1.2345]" collects 234 and the 5 makes it 235; digits after the fourth are skipped.
            // "[1.9996]" reaches 1000 and so carries to 2000 ms.
            if (n == 3 && text[i] >= '5') fraction += 1;
        }
        if (i == digits) return false;
        // Pads a short fraction, so ".5" becomes 500.
        for (size_t n = i - digits; n < 3; ++n) fraction *= 10;
    }
    if (i >= text.size() || text[i] != ']') return false;
    ms = whole * 1000 + fraction;
    end = i + 1;
    return true;
}

bool moss_speaker_tag(std::string_view text, size_t at, int32_t& speaker, size_t& end) {
    if (at + 1 >= text.size() || text[at] != '[' || text[at + 1] != 'S') return false;
    size_t i = at + 2;
    int64_t value = 0;
    const size_t first = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked at each digit, so a long run of digits can't overflow value.
        if (value > INT32_MAX) return false;
    }
    if (i == first || i >= text.size() || text[i] != ']' || value < 1) return false;
    speaker = int32_t(value);
    end = i + 1;
    return true;
}

bool moss_parse_speaker_tags(std::string_view text, int64_t duration_ms, std::vector<auralis_segment>& segments,
                             std::vector<auralis_speaker_turn>& turns, std::string& plain) {
    if (text.empty()) return false;
    TagScanner scan;
    size_t at = 0;
    while (at < text.size()) {
        int64_t ms = 0;
        int32_t speaker = 0;
        size_t end = 0;
        if (moss_time_tag(text, at, ms, end)) {
            at = after_time_tag(text, at, ms, end, scan);
        } else if (moss_speaker_tag(text, at, speaker, end)) {
            // Without a time, both the old turn's end and the new one's start are left to
            // fix_times.
            scan.close(-1);
            scan.open(-1, speaker);
            at = end;
        } else {
            // What isn't a valid tag is kept byte by byte, a stray "[" included.
            scan.sink().push_back(text[at++]);
        }
    }
    scan.close(-1);
    std::vector<TurnDraft>& drafts = scan.turns();
    // The outputs are still untouched here, so the caller can fall back to the plain text.
    if (drafts.empty()) return false;
    fix_times(drafts, duration_ms);
    emit(scan.lead_in(), drafts, segments, turns, plain);
    return true;
}

void moss_speaker_result(const auralis_run_params* params, std::vector<auralis_segment>& segments,
                         std::vector<auralis_speaker_turn>& turns) {
    // Segments stay split at the turns even when their speakers are removed.
    if (params == nullptr || params->diarize != kDiarizeOn) {
        turns.clear();
        for (auralis_segment& s : segments) s.speaker = 0;
    }
    if (params == nullptr || params->timestamps == AURALIS_TIMESTAMPS_NONE) {
        for (auralis_segment& s : segments) s.start_ms = s.end_ms = 0;
        for (auralis_speaker_turn& t : turns) t.start_ms = t.end_ms = 0;
    }
}

int32_t moss_result_granularity(const auralis_run_params* params) {
    // A request for finer times also reports segment level, as the tags time whole turns.
    return params != nullptr && params->timestamps != AURALIS_TIMESTAMPS_NONE ? AURALIS_TIMESTAMPS_SEGMENT
                                                                              : AURALIS_TIMESTAMPS_NONE;
}

namespace {

// The session and a batch record hold their results in fields of the same
// names.
template <class Result>
void finish_into(Result& r, const auralis_run_params* params, const std::string& text, int64_t duration_ms) {
    r.raw_text = text;
    if (moss_parse_speaker_tags(text, duration_ms, r.segments, r.speaker_turns, r.text)) {
        moss_speaker_result(params, r.segments, r.speaker_turns);
        r.timestamps = moss_result_granularity(params);
        return;
    }
    r.text = text;
    // Reported as none whatever was requested, although the single segment below carries the
    // clip's length.
    r.timestamps = AURALIS_TIMESTAMPS_NONE;
    r.segments.clear();
    r.speaker_turns.clear();
    auralis_segment s;
    s.text = text;
    s.end_ms = duration_ms;
    r.segments.push_back(s);
}

}  // namespace

void moss_finish_result(auralis_session& session, const auralis_run_params* params, const std::string& text,
                        int64_t duration_ms) {
    finish_into(session, params, text, duration_ms);
}

void moss_finish_result_batch(auralis_batch_result& record, const auralis_run_params* params, const std::string& text,
                              int64_t duration_ms) {
    finish_into(record, params, text, duration_ms);
}

}  // namespace auralis::moss
