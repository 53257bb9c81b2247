#pragma once
// The control panel of the stub engine library that bindings tests load in
// place of the real engine: what it reports and returns, and what it saw.
// The test program and the library share this record (same compiler, same
// standard library), found through the library's `stub_engine_control`.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auralis.h"

namespace stub {

struct Segment {
  std::string text;
  std::int64_t start_ms = 0, end_ms = 0;
  std::int32_t first_word = 0, n_words = 0, first_token = 0, n_tokens = 0, speaker = 0;
};

struct Word {
  std::string text;
  std::int64_t start_ms = 0, end_ms = 0;
  std::int32_t segment = 0, first_token = 0, n_tokens = 0;
};

struct Token {
  std::string text;
  std::int64_t start_ms = 0, end_ms = 0;
  std::int32_t id = 0;
  float confidence = 0.0f;
  std::int32_t segment = 0, word = 0;
};

struct Turn {
  std::int64_t start_ms = 0, end_ms = 0;
  std::int32_t speaker = 0;
  float confidence = 0.0f;
};

// What the getters report after every run.
struct Result {
  std::string text, raw_text, language;
  std::int32_t timestamps = 0;
  std::vector<Segment> segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  std::vector<Turn> turns;
  auralis_timings timings{sizeof(auralis_timings), 0, 0, 0, 0};
  // Counts reported beyond the lists above: getters refuse those indices
  // with status 1 and leave the record as initialised.
  std::int32_t extra_segments = 0;
};

// One run as the engine received it.
struct SeenRun {
  std::vector<float> samples;
  std::int32_t n_samples = 0;
  auralis_run_params params{};  // pointer fields are not valid after the run
  bool language_null = true;
  std::string language;
  bool vocabulary_null = true;
  std::vector<std::string> vocabulary;
};

struct Control {
  std::mutex mutex;  // guards everything below except the atomics

  std::string version = AURALIS_VERSION;
  bool null_status_texts = false;  // auralis_status_string answers null
  std::string backend_name = "CPU";
  std::vector<std::string> languages;
  std::int32_t capabilities_status = 0;
  std::int32_t load_status = 0;
  std::int32_t session_status = 0;

  // Status of run i: run_statuses[i] when present, else run_status.
  std::vector<std::int32_t> run_statuses;
  std::int32_t run_status = 0;
  Result result;
  bool slow_runs = false;  // runs and text reads linger, so overlaps would meet

  std::vector<SeenRun> runs;
  std::vector<std::string> load_paths;
  auralis_model_params load_params{};  // of the last load
  std::vector<std::string> events;     // "model_free", "session_free"
  std::atomic<int> active_runs{0};
  std::atomic<int> most_active_runs{0};
  // Result reads made while a run was under way on any session.
  std::atomic<int> reads_during_runs{0};

  void reset() {
    std::lock_guard lock(mutex);
    version = AURALIS_VERSION;
    null_status_texts = false;
    backend_name = "CPU";
    languages.clear();
    capabilities_status = 0;
    load_status = 0;
    session_status = 0;
    run_statuses.clear();
    run_status = 0;
    result = Result{};
    slow_runs = false;
    runs.clear();
    load_paths.clear();
    load_params = auralis_model_params{};
    events.clear();
    active_runs = 0;
    most_active_runs = 0;
    reads_during_runs = 0;
  }
};

}  // namespace stub

extern "C" stub::Control* stub_engine_control();
