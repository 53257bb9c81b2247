// A stand-in speech engine with the flat API of auralis.h, driven by the
// control record of stub_engine_control.h. Built once whole and once
// without auralis_run (STUB_ENGINE_WITHOUT_RUN).

#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/status_texts.h"
#include "stub_engine_control.h"

// Answers the engine's C API from one control record instead of from a model: tests write the
// wanted statuses, texts and results into it, and the functions read them and log loads, runs and
// frees. Models and sessions are nearly empty heap objects, so all sessions of a loaded stub share
// one result. Functions that log or return settings mostly hold the control mutex, while the
// result getters read without it. auralis_run also counts how many calls are active, which lets
// tests detect overlapping runs. The model's own list holds the language pointers handed out to
// callers.
struct auralis_model {
  std::vector<const char*> language_pointers;
};

// The model pointer is borrowed: freeing a session leaves the model alone, and the caller must
// free both.
struct auralis_session {
  auralis_model* model;
};

namespace {

// Built on first use, which C++ makes safe across threads, and shared by every function of this
// loaded library.
stub::Control& control() {
  static stub::Control instance;
  return instance;
}

// The result getters go through here, so a read made while any run is active is counted. The
// reference is to the live record: texts taken from it last only until a test replaces the result.
const stub::Result& result() {
  if (control().active_runs.load() > 0) ++control().reads_during_runs;
  return control().result;
}

// Zeroes the whole record and then writes its size, in that order, since the zeroing would wipe
// the size. A null pointer is ignored.
template <class Info>
void init_record(Info* info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  info->struct_size = sizeof *info;
}

template <class List>
bool in_range(const List& list, int32_t index) {
  // The sign is checked before the cast, because -1 as a size_t would be a huge number and not a
  // negative one.
  return index >= 0 && static_cast<size_t>(index) < list.size();
}

#ifndef STUB_ENGINE_WITHOUT_RUN
// The helpers of auralis_run, outside the C-linkage block: seen_run returns
// a C++ record.
void note_concurrency(int active) {
  // Raises the recorded maximum without a lock. A failed exchange reloads most, so the loop tries
  // again or stops: with active 2 and most 1, another thread storing 3 first ends it, as 2 is no
  // longer greater.
  int most = control().most_active_runs.load();
  while (active > most && !control().most_active_runs.compare_exchange_weak(most, active)) {
  }
}

// Copies the samples and texts, because the caller's memory need not outlive the call. Null
// pointers are recorded as flags, since the copied strings alone could not tell null from empty.
stub::SeenRun seen_run(const float* pcm, int32_t n_samples, const auralis_run_params* params) {
  stub::SeenRun seen;
  seen.n_samples = n_samples;
  if (pcm != nullptr && n_samples > 0) seen.samples.assign(pcm, pcm + n_samples);
  if (params == nullptr) return seen;
  // This is a shallow copy: its language and vocabulary pointers still refer to the caller's
  // memory. After the run, read the copied texts instead and use these pointers only for null
  // checks.
  seen.params = *params;
  seen.language_null = params->language == nullptr;
  if (params->language) seen.language = params->language;
  seen.vocabulary_null = params->vocabulary == nullptr;
  // A null vocabulary skips the loop whatever the count says.
  for (int32_t i = 0; params->vocabulary && i < params->n_vocabulary; ++i) {
    seen.vocabulary.emplace_back(params->vocabulary[i]);
  }
  return seen;
}
#endif

}  // namespace

extern "C" {

// Exported so that a test can reach the record inside the library it has loaded. It is the same
// instance the API functions use.
__attribute__((visibility("default"))) stub::Control* stub_engine_control() { return &control(); }

// The lock covers only the fetching of the pointer. The text belongs to the control record and
// must be copied before a test changes the version.
AURALIS_API const char* auralis_version(void) {
  std::lock_guard lock(control().mutex);
  return control().version.c_str();
}

AURALIS_API const char* auralis_status_string(auralis_status status) {
  // Lets a test check how callers cope with a status that has no text.
  if (control().null_status_texts) return nullptr;
  return auralis::status_text(status);
}

AURALIS_API void auralis_model_params_init(auralis_model_params* params) {
  init_record(params);
  // Checked again because init_record returns quietly on null and does not report it.
  if (params) params->backend = AURALIS_BACKEND_AUTO;
}
AURALIS_API void auralis_session_params_init(auralis_session_params* params) {
  init_record(params);
}
// These two fields are set after the zeroing and replace its zeros; the rest of the record stays
// zero apart from its size.
AURALIS_API void auralis_run_params_init(auralis_run_params* params) {
  init_record(params);
  if (params == nullptr) return;
  params->timestamps = AURALIS_TIMESTAMPS_AUTO;
  params->arch_option = -1;
}
AURALIS_API void auralis_whisper_run_ext_init(auralis_whisper_run_ext* ext) { init_record(ext); }
AURALIS_API void auralis_capabilities_init(auralis_capabilities* caps) { init_record(caps); }
AURALIS_API void auralis_timings_init(auralis_timings* timings) { init_record(timings); }
AURALIS_API void auralis_token_info_init(auralis_token_info* info) { init_record(info); }
AURALIS_API void auralis_word_info_init(auralis_word_info* info) { init_record(info); }
AURALIS_API void auralis_segment_info_init(auralis_segment_info* info) { init_record(info); }
AURALIS_API void auralis_speaker_turn_info_init(auralis_speaker_turn_info* info) {
  init_record(info);
}

AURALIS_API auralis_status auralis_model_load_file(const char* path,
                                                   const auralis_model_params* params,
                                                   auralis_model** out) {
  std::lock_guard lock(control().mutex);
  // The path and parameters are logged before the status is looked at, so a refused load is
  // recorded as well. In that case *out is not written.
  control().load_paths.emplace_back(path);
  if (params) control().load_params = *params;
  if (control().load_status != 0) return static_cast<auralis_status>(control().load_status);
  *out = new auralis_model{};
  return AURALIS_STATUS_OK;
}

AURALIS_API void auralis_model_free(auralis_model* model) {
  std::lock_guard lock(control().mutex);
  // Tests read the order of frees from this list, which sessions and models share.
  control().events.emplace_back("model_free");
  delete model;
}

AURALIS_API auralis_status auralis_model_get_capabilities(const auralis_model* model,
                                                          auralis_capabilities* out) {
  std::lock_guard lock(control().mutex);
  if (control().capabilities_status != 0)
    return static_cast<auralis_status>(control().capabilities_status);
  // The API passes the model as const, but the pointer array must live somewhere after the call
  // returns, so it is kept in the model. It is rebuilt on each call, which ends the validity of
  // the array handed out before. The texts themselves belong to the control record.
  auto* writable = const_cast<auralis_model*>(model);
  writable->language_pointers.clear();
  for (const auto& language : control().languages)
    writable->language_pointers.push_back(language.c_str());
  out->n_languages = static_cast<int32_t>(writable->language_pointers.size());
  out->languages = writable->language_pointers.data();
  out->sample_rate = 16000;
  return AURALIS_STATUS_OK;
}

AURALIS_API const char* auralis_model_backend_name(const auralis_model*) {
  std::lock_guard lock(control().mutex);
  return control().backend_name.c_str();
}

AURALIS_API auralis_status auralis_session_init(auralis_model* model, const auralis_session_params*,
                                                auralis_session** out) {
  std::lock_guard lock(control().mutex);
  // As with loading, a non-zero status creates nothing and leaves *out as it was.
  if (control().session_status != 0) return static_cast<auralis_status>(control().session_status);
  *out = new auralis_session{model};
  return AURALIS_STATUS_OK;
}

AURALIS_API void auralis_session_free(auralis_session* session) {
  std::lock_guard lock(control().mutex);
  control().events.emplace_back("session_free");
  delete session;
}

#ifndef STUB_ENGINE_WITHOUT_RUN
AURALIS_API auralis_status auralis_run(auralis_session*, const float* pcm, int32_t n_samples,
                                       const auralis_run_params* params) {
  // Counted before the mutex is taken, so a call that is still waiting for the lock already shows
  // up as overlapping.
  const int active = ++control().active_runs;
  note_concurrency(active);
  bool slow = false;
  int32_t status = 0;
  {
    std::lock_guard lock(control().mutex);
    // The number of runs so far picks the status. With run_statuses {0, 18} the first run gets 0,
    // the second 18 and each later one run_status. The index must be taken before this run is
    // added to the list.
    const size_t index = control().runs.size();
    status = index < control().run_statuses.size() ? control().run_statuses[index]
                                                   : control().run_status;
    control().runs.push_back(seen_run(pcm, n_samples, params));
    slow = control().slow_runs;
  }
  // Sleeps without the lock but still counted as active, which gives a second run time to enter
  // and be noticed.
  if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  --control().active_runs;
  return static_cast<auralis_status>(status);
}
#endif

AURALIS_API const char* auralis_result_text(const auralis_session*) {
  // A slow reader too, so that a run started meanwhile would be seen.
  if (control().slow_runs) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return result().text.c_str();
}
AURALIS_API const char* auralis_result_raw_text(const auralis_session*) {
  return result().raw_text.c_str();
}
AURALIS_API const char* auralis_result_language(const auralis_session*) {
  return result().language.c_str();
}
AURALIS_API int32_t auralis_result_timestamps(const auralis_session*) {
  return result().timestamps;
}
AURALIS_API int32_t auralis_result_n_tokens(const auralis_session*) {
  return static_cast<int32_t>(result().tokens.size());
}
AURALIS_API int32_t auralis_result_n_words(const auralis_session*) {
  return static_cast<int32_t>(result().words.size());
}
// extra_segments raises the count above the number stored. The getter checks the stored list, so
// it refuses those additional indexes.
AURALIS_API int32_t auralis_result_n_segments(const auralis_session*) {
  return static_cast<int32_t>(result().segments.size()) + result().extra_segments;
}
AURALIS_API int32_t auralis_result_n_speaker_turns(const auralis_session*) {
  return static_cast<int32_t>(result().turns.size());
}

// A refused index leaves the caller's record untouched. On success the text pointer refers to the
// control record, so the caller must copy it to keep it.
AURALIS_API auralis_status auralis_result_get_token(const auralis_session*, int32_t index,
                                                    auralis_token_info* out) {
  if (!in_range(result().tokens, index)) return AURALIS_STATUS_INVALID_ARGUMENT;
  const auto& token = result().tokens[static_cast<size_t>(index)];
  out->id = token.id;
  out->confidence = token.confidence;
  out->start_ms = token.start_ms;
  out->end_ms = token.end_ms;
  out->segment = token.segment;
  out->word = token.word;
  out->text = token.text.c_str();
  return AURALIS_STATUS_OK;
}

AURALIS_API auralis_status auralis_result_get_word(const auralis_session*, int32_t index,
                                                   auralis_word_info* out) {
  if (!in_range(result().words, index)) return AURALIS_STATUS_INVALID_ARGUMENT;
  const auto& word = result().words[static_cast<size_t>(index)];
  out->start_ms = word.start_ms;
  out->end_ms = word.end_ms;
  out->segment = word.segment;
  out->first_token = word.first_token;
  out->n_tokens = word.n_tokens;
  out->text = word.text.c_str();
  return AURALIS_STATUS_OK;
}

AURALIS_API auralis_status auralis_result_get_segment(const auralis_session*, int32_t index,
                                                      auralis_segment_info* out) {
  if (!in_range(result().segments, index)) return AURALIS_STATUS_INVALID_ARGUMENT;
  const auto& segment = result().segments[static_cast<size_t>(index)];
  out->start_ms = segment.start_ms;
  out->end_ms = segment.end_ms;
  out->first_word = segment.first_word;
  out->n_words = segment.n_words;
  out->first_token = segment.first_token;
  out->n_tokens = segment.n_tokens;
  out->text = segment.text.c_str();
  out->speaker = segment.speaker;
  return AURALIS_STATUS_OK;
}

AURALIS_API auralis_status auralis_result_get_speaker_turn(const auralis_session*, int32_t index,
                                                           auralis_speaker_turn_info* out) {
  if (!in_range(result().turns, index)) return AURALIS_STATUS_INVALID_ARGUMENT;
  const auto& turn = result().turns[static_cast<size_t>(index)];
  out->start_ms = turn.start_ms;
  out->end_ms = turn.end_ms;
  out->speaker = turn.speaker;
  out->confidence = turn.confidence;
  return AURALIS_STATUS_OK;
}

AURALIS_API auralis_status auralis_result_get_timings(const auralis_session*,
                                                      auralis_timings* out) {
  // Copied field by field, so the struct_size the caller set in its own record is not overwritten.
  out->load_ms = result().timings.load_ms;
  out->frontend_ms = result().timings.frontend_ms;
  out->encode_ms = result().timings.encode_ms;
  out->decode_ms = result().timings.decode_ms;
  return AURALIS_STATUS_OK;
}

}  // extern "C"
