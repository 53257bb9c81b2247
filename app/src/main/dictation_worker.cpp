/*
 * Carries one dictation through on the calling thread: settings are read once, the capture thread
 * is told to stop and hands over the recording, and the audio is resampled, trimmed and
 * transcribed before the text is cleaned, recorded and inserted. Once the pilot is found, each
 * early exit tells the page and the bar how the hold ended. The engine is held by shared reference
 * during the run, and history and totals are written under one pair of locks.
 */
#include "main/dictation_worker.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/log_line.h"
#include "capture/audio_conditioning.h"
#include "config/settings_store.h"
#include "hub/history_file.h"
#include "hub/history_time.h"
#include "hub/history_view.h"
#include "hub/stats_totals.h"
#include "hub/stats_view.h"
#include "main/bar_line.h"
#include "main/commands_history.h"
#include "main/events.h"
#include "main/hotkey.h"
#include "main/hud_bar.h"
#include "main/pilot.h"
#include "text/clean_up.h"
#include "text/insert_text.h"

namespace wordwhirl {
namespace {

constexpr std::uint32_t kDefaultSampleRate = 16000;

// The settings of one dictation, read once from one copy.
struct DictationSettings {
  Json snapshot;
  bool sound_cues = true;
  std::uint32_t sample_rate = kDefaultSampleRate;
  std::string language = "en";
  std::vector<std::string> vocabulary;  // the string terms, in order
  // None while the settings file cannot be read: the history is then not
  // trimmed, so that a longer limit the file sets is not lost.
  std::optional<std::uint64_t> history_max;
};

DictationSettings read_dictation_settings() {
  DictationSettings settings;
  auto loaded = config_load(config_path());
  // An unreadable file means defaults for the whole dictation. Below, a value that is missing or
  // of the wrong type leaves its field's default in place, so one bad setting does not spoil the
  // others.
  settings.snapshot = loaded ? config_merge(*loaded) : config_defaults();
  const Json& s = settings.snapshot;
  if (auto v = s.find("sound_cues"); v != s.end() && v->is_boolean())
    settings.sound_cues = v->get<bool>();
  if (auto v = s.find("samplerate"); v != s.end() && json_is_whole_number(*v)) {
    settings.sample_rate = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  if (auto v = s.find("language"); v != s.end() && v->is_string())
    settings.language = v->get<std::string>();
  if (auto v = s.find("vocabulary"); v != s.end() && v->is_array()) {
    for (const auto& term : *v) {
      if (term.is_string()) settings.vocabulary.push_back(term.get<std::string>());
    }
  }
  if (loaded) settings.history_max = history_max_of(s);
  return settings;
}

Result<Recording> stop_capture(const Sender<CaptureCommand>& capture) {
  // Each stop brings its own reply channel, and the calling thread blocks until the recording
  // arrives. The sending end moves into the command, so a capture thread that drops it ends the
  // wait with no reply instead of leaving it hanging.
  auto [reply_tx, reply_rx] = make_channel<CaptureReply>();
  if (!capture.send(CaptureStop{std::move(reply_tx)})) return fail("capture thread is gone");
  auto reply = reply_rx.receive();
  if (!reply) return fail("capture thread dropped the reply");
  return std::move(*reply);
}

std::shared_ptr<LoadedEngine> loaded_engine(Pilot& pilot) {
  // The slot is locked just long enough to copy the pointer; the copy keeps the engine alive even
  // if the slot is changed during the transcription. A failed lock looks the same to the caller as
  // no engine.
  auto slot = pilot.engine.lock();
  if (!slot) return nullptr;
  return **slot;
}

std::string audio_log_line(double seconds, std::size_t chars, std::uint64_t ms) {
  char line[160];
  std::snprintf(line, sizeof line, "[hotkey] %.1fs of audio -> %zu chars in %llums", seconds, chars,
                static_cast<unsigned long long>(ms));
  return line;
}

// Appends the dictation and counts it, under history_lock; then tells the
// pages. Failures are logged, never passed on.
void record_dictation(const platform::AppHandle& app, Pilot& pilot,
                      const DictationSettings& settings, const std::string& text, std::uint64_t ms,
                      double seconds) {
  // Taken once, so the lock, the history and the totals all work on the same path.
  const auto path = current_history_path();
  const HistoryEntry entry{local_ts_now(), text, ms};
  Outcome appended = success();
  std::optional<Result<Totals>> totals;
  {
    // The lock for this process is taken first, then the one against other processes, and both are
    // let go at the end of the block, before the pages are told.
    auto lock = history_lock().lock_even_if_poisoned();
    const HistoryFileLock other_processes(path);
    appended = append_history_entry(path, entry, settings.history_max);
    // Counted only after a successful append, and with the entry's own timestamp, so a dictation
    // around midnight falls on the same day in both records. When the append fails totals stays
    // empty, which is why the code below returns before it reads them.
    if (appended) totals = stats_record_dictation(path, entry.ts, entry.text, seconds);
  }
  if (!appended) {
    write_stderr_line("[hotkey] history: " + appended.error());
    return;
  }
  if (auto view = current_history_view(pilot))
    (void)emit_history_changed(app, event::kHistoryChanged, *view);
  if (!*totals) {
    write_stderr_line("[hotkey] stats: " + totals->error());
    return;
  }
  (void)emit_stats_changed(app, stats_view(**totals, local_date_today()));
}

}  // namespace

DictationPorts real_dictation_ports() { return {play_cue, run_session, insert_text}; }

std::string model_not_ready_message(Pilot& pilot) {
  // A recorded engine error outranks the download's progress. The stars unwrap the lock, its guard
  // and the optional inside it.
  if (auto status = pilot.engine_error.lock(); status && **status) return ***status;
  if (auto progress = pilot.download_progress.lock(); progress && **progress) {
    const DownloadProgress& got = ***progress;
    // Whole percent, rounded down: 150 of 400 bytes gives 37. A total of 0 is raised to 1 to avoid
    // dividing by zero.
    const std::uint64_t percent = got.received * 100 / std::max<std::uint64_t>(got.total, 1);
    return "speech model downloading (" + std::to_string(percent) + "%)";
  }
  return "model still loading";
}

void run_dictation(const DictationPorts& ports, const Sender<CaptureCommand>& capture,
                   std::uint64_t held_ms, const platform::AppHandle& app, InsertMethod method) {
  const DictationSettings settings = read_dictation_settings();
  auto pilot = pilot_of(app);
  if (!pilot) return;

  // Comes before the length checks, because a hold that is about to be dropped must still end the
  // recording.
  auto recording = stop_capture(capture);
  if (!recording) {
    ports.cue(CueKind::Cancel, settings.sound_cues);
    finish_with_error(app, held_ms, "mic error: " + recording.error());
    return;
  }
  // Length follows from the recording's own rate, not the configured one: 48000 samples at 16000
  // Hz make 3.0 seconds. A rate of 0 is counted as 1 to avoid dividing by zero.
  const double seconds = static_cast<double>(recording->samples.size()) /
                         static_cast<double>(std::max<std::uint32_t>(recording->sample_rate, 1));
  // Both limits must be met: a hold of 400 ms that yielded 4000 samples at 16000 Hz is 0.25
  // seconds long and is dropped.
  if (held_ms < kShortestHoldMs || seconds < kShortestRecording) {
    ports.cue(CueKind::Cancel, settings.sound_cues);
    // The hold's end is sent before the timer starts, so the page always
    // sees it ahead of the bar's return to idle.
    const std::uint64_t generation = *pilot->bar_generation.lock_even_if_poisoned();
    emit_hold_ended(app, held_ms, true, std::nullopt, std::nullopt);
    start_hud_idle_timer({app, std::chrono::nanoseconds(0), generation});
    return;
  }

  ports.cue(CueKind::Stop, settings.sound_cues);
  (void)emit_bar_phase(app, BarPhase::Transcribing);
  const std::shared_ptr<LoadedEngine> engine = loaded_engine(*pilot);
  // The recording is given up here; it is not kept for the time when the engine is ready.
  if (!engine) {
    finish_with_error(app, held_ms, model_not_ready_message(*pilot));
    return;
  }

  // The measured time covers resampling, trimming, the engine and the clean-up, but not the
  // history or the insertion.
  const auto started = std::chrono::steady_clock::now();
  const auto resampled =
      resample_to_rate(recording->samples, recording->sample_rate, settings.sample_rate);
  const SampleRange speech = trim_silence(resampled, settings.sample_rate);
  // A view into resampled without a copy, so resampled must outlive the transcription.
  const std::span<const float> samples(resampled.data() + speech.start, speech.length);
  auto recognised = ports.transcribe(*engine, samples, settings.language, settings.vocabulary);
  if (!recognised) {
    finish_with_error(app, held_ms, recognised.error());
    return;
  }
  const std::string text =
      recognised->empty() ? std::string() : clean_up_text(*recognised, settings.snapshot);
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count());
  write_stderr_line(audio_log_line(seconds, text.size(), ms));
  // Tested after the clean-up, which may itself leave nothing; such a dictation is neither
  // recorded nor inserted.
  if (text.empty()) {
    finish_with_error(app, held_ms, "nothing heard");
    return;
  }

  // Recorded before the insertion, so text that could not be typed is still in the history.
  record_dictation(app, *pilot, settings, text, ms, seconds);
  const InsertReport report = ports.insert(method, text);
  const std::uint64_t generation =
      report.ok ? emit_bar_phase(app, BarPhase::Done, text)
                : emit_bar_phase(app, BarPhase::Error,
                                 bar_line(report.error.value_or(""), kTypingFailedLine));
  // The timer gets the generation of the phase just shown, tying the return to idle to this
  // result.
  start_hud_idle_timer({app, kDoneIdleDelay, generation});
  emit_hold_ended(app, held_ms, false, report, text);
}

void dictation_worker(Sender<CaptureCommand> capture, std::uint64_t held_ms,
                      platform::AppHandle app, InsertMethod method) {
  run_dictation(real_dictation_ports(), capture, held_ms, app, method);
}

}  // namespace wordwhirl
