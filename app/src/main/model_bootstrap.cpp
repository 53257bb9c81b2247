/*
 * Gets the speech model into use: finds or downloads the file, opens it on the chosen device,
 * opens a session, publishes the engine in the pilot and warms it up. Each run is one
 * `BootstrapRun`, and runs may overlap; a static lock puts their lookups and downloads in a row,
 * and `bootstrap_may_publish` keeps an overtaken run from changing what the user sees. Failures
 * travel up as text, and the table of message rules turns that text into a plain message. So the
 * wording of an error is part of the contract between the steps.
 */
#include "main/model_bootstrap.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/log_line.h"
#include "base/utf8.h"
#include "config/settings_store.h"
#include "download/file_digest.h"
#include "download/model_files.h"
#include "main/bar_line.h"
#include "main/engine_host.h"
#include "main/hud_bar.h"
#include "main/model_bootstrap_runs.h"
#include "main/pilot.h"

namespace wordwhirl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Held from the first model lookup through any download.
std::mutex download_lock;

constexpr const char* kDamagedMessage =
    "The speech model download was damaged. Press Retry in the Wordwhirl window to download it "
    "again.";
constexpr const char* kOfflineMessage =
    "Couldn't download the speech model. Check your internet connection, then press Retry in the "
    "Wordwhirl window.";
constexpr const char* kStoppedMessage =
    "The speech model download stopped. Press Retry in the Wordwhirl window to continue where it "
    "left off.";
constexpr const char* kDiskMessage =
    "Couldn't save the speech model on this computer. Free up about 500 MB, then press Retry in "
    "the Wordwhirl window.";
constexpr const char* kDidNotStartMessage =
    "The speech model didn't start. Press Retry in the Wordwhirl window. If it fails again, choose "
    "Processor in Settings.";
constexpr const char* kMissingMessage =
    "The speech model is missing. Press Retry in the Wordwhirl window to download it.";
constexpr const char* kOtherMessage =
    "The speech model didn't start. Press Retry in the Wordwhirl window, or restart Wordwhirl.";

struct MessageRule {
  bool prefix;  // starts with the key, else contains it
  std::string_view key;
  const char* message;
};

// The first matching rule wins, and the failure is lower-cased before matching, so keys must be
// lower case. The "contains" rules come before the "starts with" ones: a text such as "could not
// load x: checksum" gives the damaged message, not the one for a model that did not start.
constexpr std::array<MessageRule, 18> kMessageRules = {{
    {false, "damaged and has been removed", kDamagedMessage},
    {false, "download was damaged", kDamagedMessage},
    {false, "checksum", kDamagedMessage},
    {false, "wrong part of the file", kDamagedMessage},
    {false, "offline", kOfflineMessage},
    {false, "download setup failed", kOfflineMessage},
    {false, "interrupted", kStoppedMessage},
    {false, "stopped at", kStoppedMessage},
    {false, "model download failed", kStoppedMessage},
    {false, "disk is full", kDiskMessage},
    {false, "could not write", kDiskMessage},
    {false, "could not create", kDiskMessage},
    {false, "could not move", kDiskMessage},
    {false, "could not replace", kDiskMessage},
    {false, "localappdata", kDiskMessage},
    {true, "could not load", kDidNotStartMessage},
    {true, "session", kDidNotStartMessage},
    {true, "model not found", kMissingMessage},
}};

struct DeviceRequest {
  bindings::Backend backend;
  // Set for the automatic choice alone, so a device the user picked fails openly instead of being
  // swapped for another.
  bool cpu_retry;
};

DeviceRequest request_of(DeviceChoice choice) {
  switch (choice) {
    case DeviceChoice::Gpu:
      return {bindings::Backend::Vulkan, false};
    case DeviceChoice::Cpu:
      return {bindings::Backend::Cpu, false};
    case DeviceChoice::Auto:
      break;
  }
  return {bindings::Backend::Auto, true};
}

// One run of the bootstrap on its own thread.
class BootstrapRun {
 public:
  // `ports` is kept by reference and must outlive the run; the application handle is copied and
  // the pilot is shared.
  BootstrapRun(const platform::AppHandle& app, std::shared_ptr<Pilot> pilot,
               const BootstrapPorts& ports)
      : app_(app), pilot_(std::move(pilot)), ports_(ports) {}

  void run() {
    // Bootstraps may overlap: each one counts itself in and out.
    pilot_->model_loading.fetch_add(1);
    // The destructor counts out on every way out of `run`, including an exception, so the loading
    // count cannot stay raised.
    struct CountOut {
      std::atomic<int>& count;
      ~CountOut() { count.fetch_sub(1); }
    } count_out{pilot_->model_loading};
    // The message of an earlier failure goes away as soon as a new attempt begins, while the bar
    // keeps its error until an engine is published.
    if (auto status = pilot_->engine_error.lock()) **status = std::nullopt;
    auto engine = load();
    if (engine) {
      publish_and_warm(*engine);
    } else {
      report_failure(engine.error());
    }
  }

 private:
  void log(const std::string& line) const { ports_.log(line); }

  // Prefers the default model and falls back to the large one. When neither is found, the error
  // returned is the one for the default model.
  Result<fs::path> find_model() const {
    const auto folders = ports_.model_folders();
    auto standard = model_path_in(kDefaultModelId, folders);
    if (standard) return standard;
    auto large = model_path_in(kLargeModelId, folders);
    if (large) return large;
    return standard;
  }

  // Downloads the default file when no model file is present.
  Outcome ensure_model_present() {
    std::lock_guard lock(download_lock);
    // Looked up under the lock, so a run that waited for another run's download finds the finished
    // file and does not fetch it again.
    if (find_model()) return success();
    auto folder = ports_.download_folder();
    // The wording matters: lower-cased, it contains "localappdata", which the rules map to the
    // message about saving the model.
    if (!folder) return fail("no per-user folder (LOCALAPPDATA or HOME) to place the model");
    if (!names_a_digest(ports_.download.source)) return no_digest_to_download(*folder);
    log("[download] fetching " + ports_.download.source.url + " into " + folder->string());
    DownloadRequest request = ports_.download;
    // The caller's own log is kept; the port's log fills in just when there is none.
    if (!request.log) request.log = ports_.log;
    std::optional<std::uint64_t> previous_percent;
    auto downloaded = download_model(
        *folder,
        [&](std::uint64_t got, std::uint64_t total) {
          note_progress(got, total, previous_percent);
        },
        request);
    // Cleared before the result is looked at, so a failed download leaves no progress behind
    // either.
    if (auto progress = pilot_->download_progress.lock()) **progress = std::nullopt;
    if (!downloaded) return fail(downloaded.error());
    return success();
  }

  // A download that no digest checks could never pass: nothing is fetched,
  // and the user learns where to place the file instead. The folder is made
  // so that it can be found. The first sentence is short enough for the bar;
  // the rest is for the main window.
  Error no_digest_to_download(const fs::path& folder) {
    std::error_code ignored;
    // A failure to make the folder is dropped, since the message below tells the user the path in
    // any case.
    fs::create_directories(folder, ignored);
    const std::string file(kDefaultModelFile);
    // Set besides the returned error, because `report_failure` prefers this text to anything the
    // rules would find.
    user_message_ =
        "Place the speech model file. This build of Wordwhirl names no digest to check a download "
        "against, so it downloads nothing: put " +
        file + " in " + folder.string() + ", then press Retry in the Wordwhirl window.";
    return fail("this build names no digest for the speech model, so it is not downloaded; place " +
                file + " in " + folder.string());
  }

  void note_progress(std::uint64_t got, std::uint64_t total,
                     std::optional<std::uint64_t>& previous) {
    // The pilot gets each step for display, whereas the log gets a line just at the tens.
    if (auto progress = pilot_->download_progress.lock()) **progress = DownloadProgress{got, total};
    if (auto percent = download_percent_to_log(got, total, previous)) {
      log("[download] " + std::to_string(*percent) + "%");
    }
  }

  bindings::Expected<std::shared_ptr<bindings::SharedModel>> open_on(const fs::path& path,
                                                                     bindings::Backend backend) {
    bindings::ModelOptions options;
    options.backend = backend;
    return ports_.open_model(path, options);
  }

  struct OpenedModel {
    std::shared_ptr<bindings::SharedModel> model;
    std::string label_suffix;
  };

  Result<OpenedModel> load_by_device(const fs::path& path, DeviceChoice choice) {
    const DeviceRequest request = request_of(choice);
    auto model = open_on(path, request.backend);
    if (model) return OpenedModel{*model, ""};
    if (!request.cpu_retry) return load_failure(path, model.error());
    // The first error is logged here because it is lost otherwise: if the processor fails too, the
    // second error is the one returned.
    log("[engine] auto load failed (" + model.error().display_text() + "); retrying on cpu");
    auto retry = open_on(path, bindings::Backend::Cpu);
    // The suffix becomes part of the device name, so the engine shows that it runs on the
    // processor as a fallback.
    if (retry) return OpenedModel{*retry, " (gpu unavailable)"};
    return load_failure(path, retry.error());
  }

  Error load_failure(const fs::path& path, const bindings::bindings_error& error) {
    // Remembered for `with_damage_check`, which must know which file failed before it may delete
    // one.
    failed_path_ = path;
    return fail("could not load " + path.string() + ": " + error.display_text());
  }

  // A model that does not report its languages is taken to list none.
  static std::vector<std::string> languages_of(const bindings::SharedModel& model) {
    auto languages = bindings::model_languages(model);
    return languages ? std::move(*languages) : std::vector<std::string>{};
  }

  Result<std::shared_ptr<LoadedEngine>> load() {
    const DeviceChoice choice = device_choice_of(ports_.read_settings());
    // Started before the download, so the seconds logged at the end include any time spent
    // fetching the file or waiting for another run.
    started_ = Clock::now();
    if (auto present = ensure_model_present(); !present) return fail(present.error());
    // Looked up again because `ensure_model_present` reports just success, not where the file is.
    auto path = find_model();
    if (!path) return fail(path.error());
    auto opened = load_by_device(*path, choice);
    if (!opened) return fail(opened.error());

    auto languages = languages_of(*opened->model);
    // Device name and languages have to be read before the model handle is reset below.
    const std::string device = bindings::backend_name(*opened->model) + opened->label_suffix;
    auto session = bindings::open_session(opened->model);
    opened->model.reset();
    // The "session" at the start is what the message rules look for.
    if (!session) return fail("session: " + session.error().display_text());
    log("[engine] parakeet device: " + device);
    auto engine =
        std::make_shared<LoadedEngine>(std::move(languages), *path, device, std::move(*session));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(Clock::now() - started_).count());
    log("[engine] loaded " + path->string() + " in " + seconds + "s");
    return engine;
  }

  void publish_and_warm(std::shared_ptr<LoadedEngine> engine) {
    // Checked after the slow load, since a newer run may have begun meanwhile; the engine loaded
    // here is then dropped.
    if (!bootstrap_may_publish(app_)) {
      log("[engine] a newer load has started; this one is not used");
      return;
    }
    // Published before the warm-up, so the engine is there for use without waiting for it. A
    // failed warm-up is logged and the engine stays in place.
    if (auto slot = pilot_->engine.lock()) **slot = engine;
    end_error_phase();
    auto warm = warm_up_engine(*engine);
    if (warm) {
      log("[engine] warmup " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*warm).count()) +
          "ms");
    } else {
      log("[engine] warmup failed: " + warm.error());
    }
  }

  // Only the default file that the download placed in the per-user folder
  // is checked, and only when it is the file that failed to load. Only a
  // digest that differs from the build's tells it damaged: a build without
  // one, or a file that cannot be read, keeps it.
  std::string with_damage_check(std::string failure) const {
    // The prefix is the one `load_failure` writes, and that method also sets `failed_path_`;
    // changing the wording there would switch this check off.
    if (!failure.starts_with("could not load") || !failed_path_) return failure;
    if (!names_a_digest(ports_.download.source)) return failure;
    auto folder = ports_.download_folder();
    if (!folder) return failure;
    const fs::path standard = *folder / kDefaultModelFile;
    std::error_code error;
    // Compares the files themselves, not the spelling of their paths, so a model loaded from
    // another folder is left alone. The second test keeps anything but a regular file from being
    // removed.
    if (!fs::equivalent(*failed_path_, standard, error) || !fs::is_regular_file(standard, error))
      return failure;
    auto digest = file_sha256_hex(standard);
    // The build's digest is lowered first, so its letter case does not matter; the comparison
    // relies on lower-case hex from `file_sha256_hex`.
    if (!digest || *digest == ascii_lower(ports_.download.source.sha256)) return failure;
    fs::remove(standard, error);
    // The new text no longer starts with "could not load" and matches the first message rule, so
    // the user reads that the download was damaged.
    return "the speech model file was damaged and has been removed; Retry downloads it again (" +
           failure + ")";
  }

  void report_failure(const std::string& text) {
    const std::string failure = with_damage_check(text);
    log("[engine] " + failure);
    // An overtaken run has logged its failure by now but leaves the status and the bar to the
    // newer one.
    if (!bootstrap_may_publish(app_)) return;
    const std::string message = user_message_.value_or(plain_engine_error(failure));
    if (auto status = pilot_->engine_error.lock()) **status = message;
    const std::uint64_t phase =
        emit_bar_phase(app_, BarPhase::Error, bar_line(message, kModelFailedLine));
    // Kept so that a later run that succeeds can end exactly this error, and not a phase that came
    // after it.
    if (auto shown = pilot_->engine_error_phase.lock()) **shown = phase;
  }

  // A loaded model mends the failure the bar still shows.
  void end_error_phase() {
    std::optional<std::uint64_t> phase;
    if (auto shown = pilot_->engine_error_phase.lock())
      phase = std::exchange(**shown, std::nullopt);
    if (phase) end_mended_error(app_, *phase);
  }

  platform::AppHandle app_;
  std::shared_ptr<Pilot> pilot_;
  const BootstrapPorts& ports_;
  Clock::time_point started_;
  std::optional<fs::path> failed_path_;
  // A message of its own, for a failure that names what the user can do.
  std::optional<std::string> user_message_;
};

}  // namespace

DeviceChoice parse_device(std::string_view text) {
  const std::string choice = ascii_lower(trim_unicode_space(text));
  if (choice == "cpu") return DeviceChoice::Cpu;
  // All four names mean the graphics device, which `request_of` maps to Vulkan: " CUDA " is
  // trimmed, lowered and ends up there too. Other texts, the empty one included, give the
  // automatic choice.
  if (choice == "gpu" || choice == "cuda" || choice == "metal" || choice == "vulkan")
    return DeviceChoice::Gpu;
  return DeviceChoice::Auto;
}

DeviceChoice device_choice_of(const Json& settings) {
  // Settings that are no object, or a `device` that is no string, count as the automatic choice
  // and not as an error.
  if (!settings.is_object()) return DeviceChoice::Auto;
  auto found = settings.find("device");
  if (found == settings.end() || !found->is_string()) return DeviceChoice::Auto;
  return parse_device(found->get<std::string>());
}

// Gives a percentage when it is a multiple of ten and differs from the last call's; `previous`
// carries that last value between calls. Calls at 9, 10, 10 and 11 percent give 10 once, and a
// jump from 9 to 11 gives nothing.
std::optional<std::uint64_t> download_percent_to_log(std::uint64_t got, std::uint64_t total,
                                                     std::optional<std::uint64_t>& previous) {
  // An unknown size has no percentage, and `previous` stays untouched.
  if (total == 0) return std::nullopt;
  const auto percent =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(got) * 100 / total);
  const bool log = percent % 10 == 0 && previous != percent;
  previous = percent;
  if (!log) return std::nullopt;
  return percent;
}

std::string plain_engine_error(std::string_view failure) {
  const std::string lower = ascii_lower(failure);
  for (const auto& rule : kMessageRules) {
    const bool matches =
        rule.prefix ? lower.starts_with(rule.key) : lower.find(rule.key) != std::string::npos;
    if (matches) return rule.message;
  }
  return kOtherMessage;
}

BootstrapPorts default_bootstrap_ports() {
  BootstrapPorts ports;
  ports.read_settings = config_read;
  ports.model_folders = model_search_folders;
  ports.download_folder = user_models_dir;
  // Wrapped in a lambda so that the port has exactly the two parameters that `open_on` passes.
  ports.open_model = [](const fs::path& path, const bindings::ModelOptions& options) {
    return bindings::open_model(path, options);
  };
  ports.log = write_stderr_line;
  return ports;
}

void run_model_bootstrap(const platform::AppHandle& app, const BootstrapPorts& ports) {
  auto pilot = pilot_of(app);
  if (!pilot) return;
  BootstrapRun(app, std::move(pilot), ports).run();
}

void model_bootstrap(platform::AppHandle app) {
  // Built once and kept for the life of the process, which the reference held by each run needs.
  static const BootstrapPorts ports = default_bootstrap_ports();
  run_model_bootstrap(app, ports);
}

}  // namespace wordwhirl
