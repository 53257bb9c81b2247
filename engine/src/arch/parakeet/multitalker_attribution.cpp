/*
 * Turns the frame-by-speaker probability matrix and the per-speaker transcripts into one
 * attributed result. The frame-level functions compare the matrix with one shared threshold to
 * find active speakers, background masks, keep lists and turns. take_speaker_result moves a
 * finished transcript out of the session so that the next speaker can use it. A transcript decoded
 * from kept frames has times that count those frames, so map_kept_times must get the keep list it
 * was decoded with before merge_speaker_results orders the segments by clip time.
 */
#include "arch/parakeet/multitalker_attribution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace auralis {

namespace {

void append_joined(std::string& text, const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ' ';
    text += part;
}

// Looks up the time's kept frame in keep and scales the clip frame found there. An end is
// exclusive, so it probes the frame holding its last millisecond and adds one frame; otherwise an
// end at a gap would jump across it. With 80 ms frames and keep {0, 1, 8, 9}, start 160 gives 8 *
// 80 = 640, but end 160 gives (1 + 1) * 80 = 160. Times past the list use its last entry, and keep
// must not be empty.
int64_t kept_time(const std::vector<int32_t>& keep, int64_t time, int64_t frame_ms, bool end) {
    const auto last = int64_t(keep.size()) - 1;
    const int64_t probe = std::max<int64_t>(end ? time - 1 : time, 0) / frame_ms;
    return frame_ms * (keep[size_t(std::min(last, probe))] + (end ? 1 : 0));
}

template <typename Item>
void map_times(std::vector<Item>& items, const std::vector<int32_t>& keep, int64_t frame_ms) {
    for (Item& item : items) {
        item.start_ms = kept_time(keep, item.start_ms, frame_ms, false);
        item.end_ms = kept_time(keep, item.end_ms, frame_ms, true);
    }
}

struct MergeEntry {
    const SpeakerResult* result;
    const auralis_segment* segment;
};

void append_segment(auralis_session& session, const SpeakerResult& r, const auralis_segment& segment) {
    const auto t0 = int32_t(session.tokens.size()), w0 = int32_t(session.words.size());
    const auto s0 = int32_t(session.segments.size());
    for (int32_t i = 0; i < segment.n_tokens; ++i) {
        auralis_token token = r.tokens[size_t(segment.first_token + i)];
        token.segment = s0;
        // Moves the index from the speaker's numbering to the session's: with first_word 5 and 12
        // words already merged, word 6 becomes 6 + 12 - 5 = 13. The offsets are taken before the
        // first push, while the sizes still mark where this segment begins.
        token.word += w0 - segment.first_word;
        session.tokens.push_back(std::move(token));
    }
    for (int32_t i = 0; i < segment.n_words; ++i) {
        auralis_word word = r.words[size_t(segment.first_word + i)];
        word.first_token += t0 - segment.first_token;
        word.segment = s0;
        session.words.push_back(std::move(word));
    }
    auralis_segment merged = segment;
    merged.first_word = w0;
    merged.first_token = t0;
    merged.speaker = r.speaker + 1;
    session.segments.push_back(std::move(merged));
}

}  // namespace

// The range is clamped to the matrix, so a window may begin before frame 0 or run past the end; an
// empty range gives false.
bool SpeakerProbabilities::active_in(int32_t speaker, int32_t begin, int32_t end) const {
    for (int32_t f = std::max(begin, 0); f < std::min(end, frames); ++f) {
        if (at(f, speaker) > kSpeakerActive) return true;
    }
    return false;
}

std::vector<float> SpeakerProbabilities::column(int32_t speaker) const {
    std::vector<float> values(static_cast<size_t>(frames));
    for (int32_t f = 0; f < frames; ++f) values[size_t(f)] = at(f, speaker);
    return values;
}

std::vector<int32_t> active_speakers(const SpeakerProbabilities& p) {
    std::vector<int32_t> active;
    for (int32_t s = 0; s < p.speakers; ++s) {
        if (p.active_in(s, 0, p.frames)) active.push_back(s);
    }
    return active;
}

std::vector<float> background_activity(const SpeakerProbabilities& p, const std::vector<int32_t>& active,
                                       int32_t speaker) {
    std::vector<float> background(size_t(p.frames), 0.0f);
    for (int32_t f = 0; f < p.frames; ++f) {
        for (int32_t other : active) {
            if (other != speaker && p.at(f, other) > kSpeakerActive) background[size_t(f)] = 1.0f;
        }
    }
    return background;
}

std::vector<int32_t> speaker_keep_list(const SpeakerProbabilities& p, int32_t speaker, int32_t chunk) {
    std::vector<int32_t> keep;
    const int32_t n_chunks = (p.frames + chunk - 1) / chunk;
    for (int32_t c = 0; c < n_chunks; ++c) {
        // With 10 frames, chunks of 4 and speech in frame 5 alone, chunk 0 looks at [-4, 4) and is
        // skipped, chunk 1 at [0, 8) and chunk 2 at [4, 12) are kept, and the list is 4 to 9 plus
        // the closing index 10.
        if (!p.active_in(speaker, chunk * (c - 1), chunk * (c + 1))) continue;
        const int32_t end = std::min(p.frames, chunk * (c + 1));
        for (int32_t f = chunk * c; f < end; ++f) keep.push_back(f);
        if (c == n_chunks - 1) keep.push_back(end);
    }
    return keep;
}

void map_kept_times(SpeakerResult& result, const std::vector<int32_t>& keep, double frame_ms) {
    const auto f = static_cast<int64_t>(frame_ms);
    // An empty list would leave kept_time nothing to index, and a frame under 1 ms would become a
    // divisor of 0; in both cases the times stay as they are.
    if (keep.empty() || f < 1) return;
    map_times(result.tokens, keep, f);
    map_times(result.words, keep, f);
    map_times(result.segments, keep, f);
}

SpeakerResult take_speaker_result(auralis_session& session, int32_t speaker) {
    SpeakerResult r;
    r.speaker = speaker;
    r.tokens = std::move(session.tokens);
    r.words = std::move(session.words);
    r.segments = std::move(session.segments);
    r.text = std::move(session.text);
    r.raw_text = std::move(session.raw_text);
    reset_result(&session);
    return r;
}

void merge_speaker_results(auralis_session& session, const std::vector<SpeakerResult>& results) {
    reset_result(&session);
    std::vector<MergeEntry> entries;
    for (const SpeakerResult& r : results) {
        // The entries point into results, which must not change until the merge ends.
        for (const auralis_segment& segment : r.segments) entries.push_back({&r, &segment});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const MergeEntry& a, const MergeEntry& b) {
        return a.segment->start_ms < b.segment->start_ms;
    });
    std::vector<const SpeakerResult*> raw_added;
    for (const MergeEntry& e : entries) {
        append_segment(session, *e.result, *e.segment);
        append_joined(session.text, e.segment->text);
        // Raw text belongs to a speaker as a whole, so it is added once, at that speaker's
        // earliest segment; a speaker without segments adds no text.
        if (std::find(raw_added.begin(), raw_added.end(), e.result) == raw_added.end()) {
            raw_added.push_back(e.result);
            append_joined(session.raw_text, e.result->raw_text);
        }
    }
}

void speaker_segments(const SpeakerProbabilities& p, double frame_ms, std::vector<auralis_speaker_turn>& turns) {
    for (int32_t s = 0; s < p.speakers; ++s) {
        int32_t start = -1;
        // The extra pass at f == frames reads no probability and counts as inactive, which closes
        // a run reaching the end. With 80 ms frames, active frames 3 to 5 give a turn from 240 to
        // 480.
        for (int32_t f = 0; f <= p.frames; ++f) {
            const bool active = f < p.frames && p.at(f, s) > kSpeakerActive;
            if (active && start < 0) start = f;
            if (!active && start >= 0) {
                turns.push_back({std::llround(start * frame_ms), std::llround(f * frame_ms), s + 1,
                                 std::numeric_limits<float>::quiet_NaN()});
                start = -1;
            }
        }
    }
}

}  // namespace auralis
