// The speaker bookkeeping of a multitalker run, on the diarizer's
// probability matrix P (one row of max_speakers values per diarization
// frame; a speaker is active in a frame where its value exceeds 0.5): who
// is active, where the others speak, which encoder frames one speaker's
// recognition keeps, and how the per-speaker transcripts become one result
// with speaker turns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "runtime/session.h"

namespace auralis {

inline constexpr float kSpeakerActive = 0.5f;

struct SpeakerProbabilities {
    const float* p = nullptr;  // frames rows of speakers values
    int32_t frames = 0;
    int32_t speakers = 0;

    float at(int32_t frame, int32_t speaker) const { return p[size_t(frame) * size_t(speakers) + size_t(speaker)]; }
    // Whether the speaker exceeds 0.5 somewhere in frames [begin, end).
    bool active_in(int32_t speaker, int32_t begin, int32_t end) const;
    std::vector<float> column(int32_t speaker) const;
};

// One speaker's transcript; speaker is 0-based.
struct SpeakerResult {
    int32_t speaker = 0;
    std::vector<auralis_token> tokens;
    std::vector<auralis_word> words;
    std::vector<auralis_segment> segments;
    std::string text;
    std::string raw_text;
};

// The speakers above 0.5 in some frame, ascending.
std::vector<int32_t> active_speakers(const SpeakerProbabilities& p);

// 1 where another speaker of `active` exceeds 0.5, per frame.
std::vector<float> background_activity(const SpeakerProbabilities& p, const std::vector<int32_t>& active,
                                       int32_t speaker);

// The encoder frames of every chunk of `chunk` frames whose window (the
// chunk before it and itself) holds the speaker's speech, and after the
// last chunk one index past the frames.
std::vector<int32_t> speaker_keep_list(const SpeakerProbabilities& p, int32_t speaker, int32_t chunk);

// Maps the times of a transcript of the kept frames back to the clip, with
// frames of `frame_ms` milliseconds (truncated to whole milliseconds).
void map_kept_times(SpeakerResult& result, const std::vector<int32_t>& keep, double frame_ms);

// Moves a session's result into a speaker's record.
SpeakerResult take_speaker_result(auralis_session& session, int32_t speaker);

// The session's result from the speakers' transcripts: segments in order of
// start time (ties in speaker order), each with its tokens and words
// re-indexed and its 1-based speaker; the texts joined by single blanks.
void merge_speaker_results(auralis_session& session, const std::vector<SpeakerResult>& results);

// One turn per run of active frames of each speaker, in speaker order.
void speaker_segments(const SpeakerProbabilities& p, double frame_ms, std::vector<auralis_speaker_turn>& turns);

}  // namespace auralis
