/*
 * Copies the result held by a session into a Transcript that owns its data. The four list sizes
 * are read first, then the texts and settings, then each list element by element through one
 * getter per index, and last the timings. Every text passes through the lossy UTF-8 copy, so the
 * transcript holds valid UTF-8 and no pointers into the session.
 */
#include "bindings/c_text.h"
#include "bindings/engine_session.h"

namespace wordwhirl::bindings {
namespace {

// Values outside 0 to 4 become None, so the enum never holds a number without a name: 3 gives
// Word, 5 gives None.
TimestampGranularity granularity_of(std::int32_t value) {
  if (value < 0 || value > static_cast<std::int32_t>(TimestampGranularity::Token)) {
    return TimestampGranularity::None;
  }
  return static_cast<TimestampGranularity>(value);
}

// Null and the empty string both mean that no language was named, so callers need to test only for
// nullopt.
std::optional<std::string> language_of(const char* language) {
  if (language == nullptr || *language == '\0') return std::nullopt;
  return c_string_to_owned(language);
}

// Cast directly, a count of -1 would become the largest std::size_t and make the reserve in
// copy_list throw. Here it gives an empty list.
std::size_t list_size(std::int32_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// The init call has to come before the getter, because the record is declared without values. The
// getter's status is dropped, so a failed read still yields an element and list positions keep
// matching the engine's indexes. The other copy functions follow the same pattern.
TranscriptSegment copy_segment(const EngineApi& api, const auralis_session* session,
                               std::int32_t index) {
  auralis_segment_info info;
  api.segment_info_init(&info);
  (void)api.result_get_segment(session, index, &info);
  return {c_string_to_owned(info.text),
          info.start_ms,
          info.end_ms,
          info.first_word,
          info.n_words,
          info.first_token,
          info.n_tokens,
          info.speaker};
}

SpeakerTurn copy_speaker_turn(const EngineApi& api, const auralis_session* session,
                              std::int32_t index) {
  auralis_speaker_turn_info info;
  api.speaker_turn_info_init(&info);
  (void)api.result_get_speaker_turn(session, index, &info);
  return {info.start_ms, info.end_ms, info.speaker, info.confidence};
}

TranscriptWord copy_word(const EngineApi& api, const auralis_session* session, std::int32_t index) {
  auralis_word_info info;
  api.word_info_init(&info);
  (void)api.result_get_word(session, index, &info);
  return {c_string_to_owned(info.text),
          info.start_ms,
          info.end_ms,
          info.segment,
          info.first_token,
          info.n_tokens};
}

TranscriptToken copy_token(const EngineApi& api, const auralis_session* session,
                           std::int32_t index) {
  auralis_token_info info;
  api.token_info_init(&info);
  (void)api.result_get_token(session, index, &info);
  return {c_string_to_owned(info.text),
          info.start_ms,
          info.end_ms,
          info.id,
          info.confidence,
          info.segment,
          info.word};
}

// Calls copy with 0 to count - 1 in order, so element i is the engine's item i. The cast back to
// 32 bits loses nothing, since the counts came from std::int32_t.
template <class Element, class Copy>
std::vector<Element> copy_list(std::size_t count, Copy copy) {
  std::vector<Element> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(copy(static_cast<std::int32_t>(i)));
  return out;
}

}  // namespace

// Reads whatever result the session holds at the moment, so it has to run before another run on
// that session. session_run also uses it after a run that failed but kept partial output.
Transcript convert_result(const EngineApi& api, const auralis_session* session) {
  const std::size_t n_segments = list_size(api.result_n_segments(session));
  const std::size_t n_words = list_size(api.result_n_words(session));
  const std::size_t n_tokens = list_size(api.result_n_tokens(session));
  const std::size_t n_turns = list_size(api.result_n_speaker_turns(session));

  Transcript transcript;
  transcript.text = c_string_to_owned(api.result_text(session));
  transcript.raw_text = c_string_to_owned(api.result_raw_text(session));
  transcript.language = language_of(api.result_language(session));
  transcript.timestamps = granularity_of(api.result_timestamps(session));

  transcript.segments = copy_list<TranscriptSegment>(
      n_segments, [&](std::int32_t i) { return copy_segment(api, session, i); });
  transcript.speaker_turns = copy_list<SpeakerTurn>(
      n_turns, [&](std::int32_t i) { return copy_speaker_turn(api, session, i); });
  transcript.words = copy_list<TranscriptWord>(
      n_words, [&](std::int32_t i) { return copy_word(api, session, i); });
  transcript.tokens = copy_list<TranscriptToken>(
      n_tokens, [&](std::int32_t i) { return copy_token(api, session, i); });

  auralis_timings timings;
  api.timings_init(&timings);
  (void)api.result_get_timings(session, &timings);
  transcript.timings = {timings.load_ms, timings.frontend_ms, timings.encode_ms, timings.decode_ms};
  return transcript;
}

}  // namespace wordwhirl::bindings
