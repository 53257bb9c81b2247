#pragma once
// An owned copy of what one engine run produced: every text and number is
// copied out of the session, so a transcript outlives the next run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wordwhirl::bindings {

// The finest timestamps the run produced.
enum class TimestampGranularity : std::int32_t {
  None = 0,
  Auto = 1,
  Segment = 2,
  Word = 3,
  Token = 4
};

struct TranscriptSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t first_word = 0;
  std::int32_t n_words = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;
  std::int32_t speaker = 0;  // 1-based; 0 = not attributed
};

struct SpeakerTurn {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t speaker = 0;
  float confidence = 0.0f;
};

struct TranscriptWord {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t segment = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;
};

struct TranscriptToken {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t id = 0;
  float confidence = 0.0f;
  std::int32_t segment = 0;
  std::int32_t word = 0;
};

struct RunTimings {
  float load_ms = 0.0f;
  float frontend_ms = 0.0f;
  float encode_ms = 0.0f;
  float decode_ms = 0.0f;
};

struct Transcript {
  std::string text;
  std::string raw_text;
  std::vector<TranscriptSegment> segments;
  std::vector<SpeakerTurn> speaker_turns;
  std::vector<TranscriptWord> words;
  std::vector<TranscriptToken> tokens;
  std::optional<std::string> language;  // none when the engine names none
  RunTimings timings;
  TimestampGranularity timestamps = TimestampGranularity::None;
};

}  // namespace wordwhirl::bindings
