// The model bootstrap end to end on the headless shell: the stub engine in
// place of the real one (its devices scripted), model files in a temporary
// folder, and the download from a server of our own on 127.0.0.1.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/model_files.h"
#include "loopback_http_server.h"
#include "main/background_work.h"
#include "main/commands_engine.h"
#include "main/model_bootstrap.h"
#include "main/model_bootstrap_runs.h"
#include "main/pilot.h"
#include "platform/headless/headless_shell.h"
#include "platform/headless/virtual_clock.h"
#include "sha256_of.h"
#include "stub_engine.h"

namespace wordwhirl {
namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessShell;
using testing::sha256_of;

// Runs the model bootstrap on its real background path, with its settings, folders, download
// source, model opening and log replaced through the ports. A test places files or starts a
// loopback server, begins a run directly or through the page's Retry command, and waits until no
// run is left. It then compares what the run left behind: the published engine, the stored user
// message, the log, the events sent to the bar and the files on disk. The table tests before and
// between these check the pure helper functions that such a run relies on. The strings below are
// the expected user messages.
constexpr const char* kDidNotStart =
    "The speech model didn't start. Press Retry in the Wordwhirl window. If it fails again, choose "
    "Processor in Settings.";
constexpr const char* kDamaged =
    "The speech model download was damaged. Press Retry in the Wordwhirl window to download it "
    "again.";
constexpr const char* kOffline =
    "Couldn't download the speech model. Check your internet connection, then press Retry in the "
    "Wordwhirl window.";
constexpr const char* kStopped =
    "The speech model download stopped. Press Retry in the Wordwhirl window to continue where it "
    "left off.";
constexpr const char* kDisk =
    "Couldn't save the speech model on this computer. Free up about 500 MB, then press Retry in "
    "the Wordwhirl window.";
constexpr const char* kMissing =
    "The speech model is missing. Press Retry in the Wordwhirl window to download it.";
// The message for a failure text that matches no row of the table.
constexpr const char* kOther =
    "The speech model didn't start. Press Retry in the Wordwhirl window, or restart Wordwhirl.";

// Waits for a condition that the threads under test bring about; the
// guard only ends a test that would otherwise hang.
template <class Condition>
bool eventually(Condition condition) {
  // Real time, even in a test that gives the shell a virtual clock, since the threads waited for
  // are real ones.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    // The condition is tried before the time is checked, so one that already holds returns at
    // once, without a sleep.
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The ports capture the fixture and read its members when a run calls them, so a test changes a
// scenario by assigning members between runs. Runs work on other threads: what they append to is
// guarded by `mutex_`, while the scenario members have no lock of their own and must stay
// unchanged while a run is active.
class Bootstrap : public ::testing::Test {
 protected:
  Bootstrap() : stub_(stub::open_stub_engine()), model_bytes_(std::string(100 * 1024, 'g')) {
    ::setenv("no_proxy", "127.0.0.1", 1);  // downloads go to our own loopback only
    // mkdtemp writes the folder's final name over the X characters, so it needs a string that can
    // be changed.
    std::string pattern = (fs::temp_directory_path() / "wordwhirl-bootstrap-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // Only the first model folder is created here. The per-user folder stays absent until a test
    // or a run makes it.
    fs::create_directories(root_ / "env");
    user_folder_ = root_ / "Wordwhirl" / "models";

    shell_ = HeadlessShell::create();
    app_ = shell_;
    shell_->add_window("bar");
    auto [capture, ignored] = make_channel<CaptureCommand>();
    pilot_ = std::make_shared<Pilot>(std::move(capture));
    shell_->state().manage(pilot_);
    // A copy of the real table with one entry replaced: starting a run takes the application's own
    // path and differs only in the ports it gets.
    auto work = std::make_shared<BackgroundWork>(real_background_work());
    work->model_bootstrap = [this](platform::AppHandle app) { run_model_bootstrap(app, ports_); };
    shell_->state().manage(work);

    ports_.read_settings = [this] { return settings_; };
    // The order matters: a file in `env` is found before one in the per-user folder.
    ports_.model_folders = [this] { return std::vector<fs::path>{root_ / "env", user_folder_}; };
    ports_.download_folder = [this] { return download_folder_; };
    // Size and digest are taken from `model_bytes_`, so exactly those bytes pass as the model. A
    // test that expects a download to succeed has to set its own URL.
    ports_.download.source = ModelSource{"http://127.0.0.1:9/never", std::string(kDefaultModelFile),
                                         model_bytes_.size(), sha256_of(model_bytes_), 32 * 1024};
    // Keeps a test short when a server stops sending.
    ports_.download.http.stall_timeout = std::chrono::seconds(1);
    ports_.open_model = [this](const fs::path& path, const bindings::ModelOptions& options) {
      return open(path, options);
    };
    ports_.log = [this](std::string_view line) {
      // Runs call this from their own threads while a test may be reading the log.
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
  }

  // Runs use the fixture through the ports, so they have to end before its members go. The engine
  // is then dropped while the stub library is still open. The folder is removed last, with an
  // error code in place of an exception, because a destructor must not throw.
  ~Bootstrap() override {
    EXPECT_TRUE(eventually([this] { return bootstrap_runs(app_)->running() == 0; }));
    if (auto slot = pilot_->engine.lock()) **slot = nullptr;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The stub engine with its scripted devices: the Vulkan device (and so
  // "auto", which would choose it) fails unless it is present.
  bindings::Expected<std::shared_ptr<bindings::SharedModel>> open(
      const fs::path& path, const bindings::ModelOptions& options) {
    {
      // Recorded before the outcome is known, so attempts that fail are listed too.
      std::lock_guard lock(mutex_);
      backends_.push_back(static_cast<std::int32_t>(options.backend));
    }
    {
      std::lock_guard lock(stub_.control->mutex);
      // Only a request for the processor gets past this without the device. With it absent, "auto"
      // first gets the backend error, and the second request, for the processor, gets
      // `load_status_`.
      const bool device_missing = options.backend != bindings::Backend::Cpu && !vulkan_present_;
      stub_.control->load_status = device_missing ? AURALIS_STATUS_BACKEND_ERROR : load_status_;
    }
    return bindings::open_model_with(stub_.library, path, options);
  }

  // An existing file of that name is overwritten. The stream is a temporary, closed at the end of
  // its statement, so the bytes are in the file when this returns.
  void place_model(const fs::path& folder, std::string_view name, const std::string& bytes) const {
    fs::create_directories(folder);
    std::ofstream(folder / std::string(name), std::ios::binary) << bytes;
  }

  // Starts a run as the application does and waits for every run to end.
  void bootstrap_and_wait() {
    // The wait below relies on the run being counted by the time this call returns; otherwise it
    // could see zero before the run had begun. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_TRUE(start_model_bootstrap(app_).ok());
    ASSERT_TRUE(eventually([this] { return bootstrap_runs(app_)->running() == 0; }));
  }

  // Returns a shared pointer of its own, so the engine stays alive for the caller even if the slot
  // is filled anew.
  std::shared_ptr<LoadedEngine> engine() { return *pilot_->engine.lock_even_if_poisoned(); }
  std::optional<std::string> status() { return *pilot_->engine_error.lock_even_if_poisoned(); }
  // What the page would be told, for comparison with the pilot's own fields.
  Json engine_status() { return Json::parse(engine_status_command(app_).value()); }
  std::vector<std::string> log() {
    // The copy is made under the lock, so callers can walk through it while a run still logs.
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool logged(std::string_view line) {
    for (const auto& entry : log()) {
      // Compares whole lines; tests that know only the beginning of a line look at the first or
      // last entry instead.
      if (entry == line) return true;
    }
    return false;
  }
  std::vector<std::int32_t> backends() {
    std::lock_guard lock(mutex_);
    return backends_;
  }

  // Declared first and therefore destroyed last, after the shell and the pilot, which may hold
  // models opened from this library.
  stub::StubEngine stub_;
  const std::string model_bytes_;
  fs::path root_;
  fs::path user_folder_;
  // Empty stands for a computer without a per-user folder, which is where every test starts.
  std::optional<fs::path> download_folder_;
  std::shared_ptr<HeadlessShell> shell_;
  platform::AppHandle app_;
  std::shared_ptr<Pilot> pilot_;
  BootstrapPorts ports_;
  Json settings_ = Json::object();
  // Absent by default, so a run with the "auto" setting falls back to the processor unless a test
  // changes this.
  bool vulkan_present_ = false;
  // The result of a load whose device is there; a missing device overrides it.
  std::int32_t load_status_ = AURALIS_STATUS_OK;

  // Guards `log_` and `backends_`.
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::int32_t> backends_;
};

// Case and surrounding white space don't matter, but inner spaces do: " CPU\n" is the processor,
// "c p u" isn't. Unknown words, numbers and null count as "auto" instead of failing.
TEST(DeviceChoice, TheDeviceSettingNamesTheProcessorTheGraphicsCardOrAuto) {
  struct Case {
    Json device;
    DeviceChoice choice;
  } cases[] = {
      {"cpu", DeviceChoice::Cpu},    {" CPU\n", DeviceChoice::Cpu},  {"gpu", DeviceChoice::Gpu},
      {"CUDA", DeviceChoice::Gpu},   {" Metal ", DeviceChoice::Gpu}, {"VulKan", DeviceChoice::Gpu},
      {"auto", DeviceChoice::Auto},  {"", DeviceChoice::Auto},       {"npu", DeviceChoice::Auto},
      {"c p u", DeviceChoice::Auto}, {5, DeviceChoice::Auto},        {nullptr, DeviceChoice::Auto},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_choice_of(Json{{"device", c.device}}), c.choice) << c.device.dump();
  }
  // Settings without the key behave like "auto".
  EXPECT_EQ(device_choice_of(Json::object()), DeviceChoice::Auto);
}

// The keys are looked for in the whole failure text, file paths included, without regard to case.
// A load failure whose path contains "checksum" therefore gets the damage message, although the
// text begins with "could not load". Changing the order of the rows changes such answers.
TEST(PlainEngineError, TheFirstMatchingKeyPicksTheUserMessage) {
  struct Case {
    const char* failure;
    const char* message;
  } cases[] = {
      {"the speech model file was damaged and has been removed; Retry downloads it again (could "
       "not load x)",
       kDamaged},
      {"the downloaded model failed its checksum (got 00); Retry downloads it again", kDamaged},
      {"could not reach the model download (are you offline?): refused", kOffline},
      {"download setup failed: no client", kOffline},
      {"the model download was interrupted at 5 of 9 bytes (reset); Retry continues from there",
       kStopped},
      {"the model download stopped at 5 of 9 bytes; Retry continues from there", kStopped},
      {"the model download was damaged: the server sent more than the file's 9 bytes; Retry "
       "downloads it again from the start",
       kDamaged},
      {"the model download failed: the server answered HTTP 404", kStopped},
      {"the server sent the wrong part of the file; Retry downloads it again from the start",
       kDamaged},
      {"The Disk Is Full", kDisk},
      {"could not write /m/x.part: No space left on device (is the disk full?)", kDisk},
      {"could not create /m: Not a directory", kDisk},
      {"could not move the model into place: busy", kDisk},
      {"could not replace /m/x: busy", kDisk},
      {"no per-user folder (LOCALAPPDATA or HOME) to place the model", kDisk},
      {"could not load /m/x.gguf: model load failed: load /m/x.gguf: gguf load error (status 4)",
       kDidNotStart},
      {"session: invalid argument: session init: invalid argument (status 1)", kDidNotStart},
      {"model not found: /a; /b", kMissing},
      {"something else entirely", kOther},
      // Earlier rows win over later ones, and rows 14 to 16 only match at the start.
      {"the model download failed: checksum mismatch", kDamaged},
      {"the model download failed: offline", kOffline},
      {"could not load /m/checksum.gguf: busy", kDamaged},
      {"x could not load y", kOther},
      {"Model Not Found: /a", kMissing},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_engine_error(c.failure), c.message) << c.failure;
}

// A percentage is logged when it is a multiple of ten and differs from the one before. Of 10, 11,
// 10 both tens are logged, because 11 came between them. A resume at 370 of 1000 is 37 % and stays
// silent until 40. A total of zero logs nothing, which also avoids a division by zero.
TEST(DownloadPercent, EveryNewMultipleOfTenIsLoggedOnce) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<std::uint64_t> got;
    std::vector<std::uint64_t> logged;
  } cases[] = {
      {"from zero", 100, {0, 5, 10, 10, 19, 20, 100}, {0, 10, 20, 100}},
      {"resumed at 37 %",
       1000,
       {370, 400, 450, 500, 600, 700, 800, 900, 1000},
       {40, 50, 60, 70, 80, 90, 100}},
      {"back to an earlier multiple after another value", 100, {10, 11, 10}, {10, 10}},
      {"no total", 0, {0, 5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carried from call to call, since the function updates it; it starts empty, so a first value
    // of 0 % counts as new.
    std::optional<std::uint64_t> previous;
    std::vector<std::uint64_t> logged;
    for (auto got : c.got) {
      if (auto percent = download_percent_to_log(got, c.total, previous))
        logged.push_back(*percent);
    }
    EXPECT_EQ(logged, c.logged);
  }
}

// Only "auto", or a setting read as such, gets a second try on the processor, and its label then
// says that the graphics card was unavailable. An explicit "gpu" without the device fails after
// one request. The stub reports "CPU" even when Vulkan was requested, so the list of requests, not
// the label, shows what was asked for.
TEST_F(Bootstrap, TheDeviceSettingChoosesTheRequestAndAutoFallsBackToTheProcessor) {
  place_model(user_folder_, kDefaultModelFile, model_bytes_);
  struct Case {
    Json device;
    bool vulkan;
    std::vector<std::int32_t> requests;
    std::optional<std::string> device_label;  // none: the load fails
  } cases[] = {
      {"auto", false, {AURALIS_BACKEND_AUTO, AURALIS_BACKEND_CPU}, "CPU (gpu unavailable)"},
      {"auto", true, {AURALIS_BACKEND_AUTO}, "CPU"},
      {7, false, {AURALIS_BACKEND_AUTO, AURALIS_BACKEND_CPU}, "CPU (gpu unavailable)"},
      {"cpu", false, {AURALIS_BACKEND_CPU}, "CPU"},
      {" Vulkan ", true, {AURALIS_BACKEND_VULKAN}, "CPU"},
      {"gpu", false, {AURALIS_BACKEND_VULKAN}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.dump());
    // Without this, the engine of the case before could pass for the result of a run that failed.
    if (auto slot = pilot_->engine.lock()) **slot = nullptr;
    {
      std::lock_guard lock(mutex_);
      backends_.clear();
      log_.clear();
    }
    // The model named here has no effect on the outcome: the checks below expect the standard file
    // in every case that loads.
    settings_ = Json{{"device", c.device}, {"model", "large-v3"}};
    vulkan_present_ = c.vulkan;
    shell_->clear_events();
    bootstrap_and_wait();
    EXPECT_EQ(backends(), c.requests);
    // The loading count has to return to zero after a failed load as well.
    EXPECT_EQ(pilot_->model_loading.load(), 0);
    const Json answer = engine_status();
    if (c.device_label) {
      ASSERT_TRUE(engine());
      EXPECT_EQ(engine()->model_path, user_folder_ / std::string(kDefaultModelFile));
      EXPECT_EQ(answer["hasEngine"], true);
      EXPECT_EQ(answer["device"], *c.device_label);
      EXPECT_EQ(answer["model"], "Parakeet v3, standard size (485 MB)");
      EXPECT_FALSE(answer.contains("error"));
      EXPECT_TRUE(logged("[engine] parakeet device: " + *c.device_label));
      // Compares two truths: the log opens with the failed "auto" attempt exactly when two
      // requests were made.
      EXPECT_EQ(c.requests.size() == 2,
                log().front().starts_with("[engine] auto load failed (backend error: load "));
    } else {
      EXPECT_FALSE(engine());
      EXPECT_EQ(answer["error"], kDidNotStart);
      const auto phases = shell_->events_named("bar-phase");
      ASSERT_FALSE(phases.empty());
      EXPECT_EQ(Json::parse(phases.back().payload),
                (Json{{"phase", "error"}, {"text", "The model didn't start"}}));
    }
  }
}

// Both files lie in the same folder in the first case, so the order of file names decides, not the
// order of folders.
TEST_F(Bootstrap, TheStandardFileWinsOverTheLargeOneAndEitherSparesTheDownload) {
  struct Case {
    const char* name;
    bool standard;
    bool large;
    std::string_view loaded;
  } cases[] = {
      {"both present", true, true, kDefaultModelFile},
      {"only the large file", false, true, "parakeet-tdt-0.6b-v3-Q8_0.gguf"},
  };
  download_folder_ = user_folder_;  // a download would fail: nothing listens at the source
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files of the case before; otherwise the standard file would still be there in the
    // second case and win again.
    std::error_code ignored;
    fs::remove_all(root_ / "env", ignored);
    if (c.standard) place_model(root_ / "env", kDefaultModelFile, model_bytes_);
    if (c.large) place_model(root_ / "env", "parakeet-tdt-0.6b-v3-Q8_0.gguf", model_bytes_);
    bootstrap_and_wait();
    ASSERT_TRUE(engine()) << status().value_or("");
    EXPECT_EQ(engine()->model_path, root_ / "env" / std::string(c.loaded));
    // This line would have been logged at the start of a download, so its absence shows that the
    // file on disk was enough.
    EXPECT_FALSE(
        logged("[download] fetching http://127.0.0.1:9/never into " + user_folder_.string()));
  }
}

// The server holds back part of the file, which gives the test a stretch of time in which a
// download is certainly under way. Progress has to show in the status during that time and be gone
// when the run has ended.
TEST_F(Bootstrap, RetryDownloadsAMissingModelWithItsProgressShownByEngineStatus) {
  download_folder_ = user_folder_;
  std::promise<void> status_seen;
  // A shared future, because the handler waits on it from a lambda that may run for several
  // requests.
  auto release = status_seen.get_future().share();
  testing::LoopbackServer server(testing::LoopbackServer::Scheme::Https,
                                 [&](const testing::HttpRequest& request, std::size_t index) {
                                   // The first request is answered at once and the second waits
                                   // until the test has read the status. The 20 seconds only bound
                                   // the wait if the test gives up earlier.
                                   if (index == 1) release.wait_for(std::chrono::seconds(20));
                                   return testing::serve_range_of(model_bytes_, request);
                                 });
  ports_.download.source.url =
      server.url("/parakeet-tdt-0.6b-v3-gguf/resolve/main/" + std::string(kDefaultModelFile));
  // The client checks the loopback server's certificate against this file.
  ports_.download.http.ca_file = server.ca_file();
  ASSERT_EQ(engine_retry_command(app_).value(), "null");  // the page's Retry starts the run

  ASSERT_TRUE(eventually(
      [this] { return pilot_->download_progress.lock_even_if_poisoned()->has_value(); }));
  const Json during = engine_status();
  // Releases the server before any check of the answer, since a failed ASSERT would leave the test
  // with the handler still waiting.
  status_seen.set_value();
  ASSERT_TRUE(during.contains("download"));
  // The pair is the bytes received so far and the total.
  EXPECT_EQ(during["download"][1], model_bytes_.size());
  EXPECT_LE(during["download"][0].get<std::uint64_t>(), model_bytes_.size());
  EXPECT_EQ(during["hasEngine"], false);

  ASSERT_TRUE(eventually([this] { return bootstrap_runs(app_)->running() == 0; }));
  ASSERT_TRUE(engine()) << status().value_or("");
  EXPECT_EQ(engine()->model_path, user_folder_ / std::string(kDefaultModelFile));
  EXPECT_FALSE(engine_status().contains("download"));
  EXPECT_EQ(log().front(),
            "[download] fetching " + ports_.download.source.url + " into " + user_folder_.string());
  EXPECT_TRUE(logged("[download] 0%"));
  EXPECT_TRUE(logged("[download] 100%"));
  EXPECT_TRUE(
      logged("[download] verified " + (user_folder_ / std::string(kDefaultModelFile)).string()));
}

// With 100 bytes already on disk the run asks for the rest, and the server answers with bytes 0 to
// 9. Appending those would corrupt the file, and asking again would bring the same answer. So the
// run has to end with an emptied part file, which lets the next Retry begin from the start without
// a range.
TEST_F(Bootstrap, AServerThatSendsTheWrongPartEndsTheRunAndTheRetryFetchesTheWholeFile) {
  download_folder_ = user_folder_;
  // A partial answer for every range, always the first bytes; the whole
  // file only to a request without a range.
  testing::LoopbackServer server(testing::LoopbackServer::Scheme::Https,
                                 [&](const testing::HttpRequest& request, std::size_t) {
                                   if (!request.range)
                                     return testing::HttpReply{200, {}, model_bytes_};
                                   // A well-formed partial answer: only its Content-Range header
                                   // tells that it is the wrong part.
                                   testing::HttpReply reply{206, {}, model_bytes_.substr(0, 10)};
                                   reply.headers.emplace_back("Content-Range", "bytes 0-9/*");
                                   return reply;
                                 });
  ports_.download.source.url =
      server.url("/parakeet-tdt-0.6b-v3-gguf/resolve/main/" + std::string(kDefaultModelFile));
  ports_.download.http.ca_file = server.ca_file();
  const std::string part_name = std::string(kDefaultModelFile) + ".part";
  place_model(user_folder_, part_name, model_bytes_.substr(0, 100));  // a download begun earlier
  const auto part = user_folder_ / part_name;

  ASSERT_EQ(engine_retry_command(app_).value(), "null");
  ASSERT_TRUE(eventually([this] { return bootstrap_runs(app_)->running() == 0; }))
      << "the run never ended";
  EXPECT_FALSE(engine());
  EXPECT_EQ(status(), kDamaged);
  // The part file is cut to zero length, not deleted, so nothing of the earlier 100 bytes is
  // resumed.
  EXPECT_EQ(fs::file_size(part), 0u);
  // One request only: the run doesn't repeat the question by itself.
  EXPECT_EQ(server.requests().size(), 1u);

  ASSERT_EQ(engine_retry_command(app_).value(), "null");  // the download lock is free again
  ASSERT_TRUE(eventually([this] { return bootstrap_runs(app_)->running() == 0; }));
  ASSERT_TRUE(engine()) << status().value_or("");
  ASSERT_EQ(server.requests().size(), 2u);
  // An empty part file leads to a request for the whole file, which this server answers properly.
  EXPECT_FALSE(server.requests()[1].range);
}

// Each failure shows in three wordings: the technical reason in the log, the full message kept for
// the page and a short line for the bar.
TEST_F(Bootstrap, FailuresBeforeTheLoadGiveTheirUserMessages) {
  struct Case {
    const char* name;
    std::optional<fs::path> download_folder;
    const char* failure_start;
    const char* message;
    const char* bar_line;
  } cases[] = {
      {"no per-user folder", std::nullopt,
       "[engine] no per-user folder (LOCALAPPDATA or HOME) to place the model", kDisk,
       "Couldn't save the model"},
      {"nothing listens at the download", root_ / "Wordwhirl" / "models",
       "[engine] could not reach the model download (are you offline?): ", kOffline,
       "Couldn't download the model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download_folder_ = c.download_folder;
    // A port on which nothing listens refuses the connection at once, so the test needs no
    // timeout.
    ports_.download.source.url =
        "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/m";
    shell_->clear_events();
    bootstrap_and_wait();
    EXPECT_FALSE(engine());
    EXPECT_EQ(status(), c.message);
    // Only the start is compared, because the rest of the connection error comes from the layers
    // below.
    EXPECT_TRUE(log().back().starts_with(c.failure_start)) << log().back();
    // A failed download must not leave its progress behind, or the page would go on showing it.
    EXPECT_FALSE(pilot_->download_progress.lock_even_if_poisoned()->has_value());
    const auto phases = shell_->events_named("bar-phase");
    // One failed run sends one event to the bar.
    ASSERT_EQ(phases.size(), 1u);
    EXPECT_EQ(Json::parse(phases[0].payload), (Json{{"phase", "error"}, {"text", c.bar_line}}));
  }
}

// The first run fails for want of a server. The file is then put in place by hand, so the Retry
// loads it without a download, and the bar has to go from the error to idle.
TEST_F(Bootstrap, ARetryThatLoadsTheModelTakesTheFailureOffTheBar) {
  auto clock = std::make_shared<platform::headless::VirtualClock>();
  // Must be in the state before the run that brings the bar to idle, so that the bar's wait to
  // hide sleeps on this clock.
  shell_->state().manage<platform::Clock>(clock);
  download_folder_ = user_folder_;
  ports_.download.source.url =
      "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/m";
  bootstrap_and_wait();
  ASSERT_EQ(status(), kOffline);

  place_model(user_folder_, kDefaultModelFile, model_bytes_);
  ASSERT_EQ(engine_retry_command(app_).value(), "null");
  ASSERT_TRUE(eventually([this] { return bootstrap_runs(app_)->running() == 0; }));
  ASSERT_TRUE(engine()) << status().value_or("");
  // Also makes sure that the idle phase has been handled before the events are read.
  ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the idle bar waits to hide";
  std::vector<Json> phases;
  for (const auto& sent : shell_->events_named("bar-phase"))
    phases.push_back(Json::parse(sent.payload));
  EXPECT_EQ(phases,
            (std::vector<Json>{{{"phase", "error"}, {"text", "Couldn't download the model"}},
                               {{"phase", "idle"}}}));
  EXPECT_FALSE(pilot_->engine_error_phase.lock_even_if_poisoned()->has_value());
  // Moves virtual time on so that the sleeping wait can end without a real delay.
  clock->advance(std::chrono::seconds(8));
}

// Deleting a user's file takes three things together: the load failed, the file that failed is the
// default one in the download folder, and its bytes don't match the digest. The second and third
// cases each lack one of them, so the file stays and the message speaks of the start, not of
// damage.
TEST_F(Bootstrap, OnlyTheDownloadedDefaultFileIsRemovedWhenItFailsToLoadAndIsDamaged) {
  download_folder_ = user_folder_;
  // Every load on the processor is refused in this test, so only the bytes and the place of the
  // file differ between the cases.
  load_status_ = AURALIS_STATUS_GGUF_LOAD_ERROR;
  const fs::path standard = user_folder_ / std::string(kDefaultModelFile);
  struct Case {
    const char* name;
    std::string per_user_bytes;
    bool also_in_first_folder;  // the file that fails is then another one
    bool removed;
    const char* message;
  } cases[] = {
      {"damaged", "not the model", false, true, kDamaged},
      {"intact", model_bytes_, false, false, kDidNotStart},
      {"another file failed", "not the model", true, false, kDidNotStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(root_ / "env", ignored);
    fs::create_directories(root_ / "env");
    place_model(user_folder_, kDefaultModelFile, c.per_user_bytes);
    // This folder is searched first, so its copy is the one that fails. The per-user file is
    // damaged too but wasn't tried, and must survive.
    if (c.also_in_first_folder) place_model(root_ / "env", kDefaultModelFile, "also not the model");
    settings_ = Json{{"device", "cpu"}};
    {
      std::lock_guard lock(mutex_);
      log_.clear();
    }
    bootstrap_and_wait();
    EXPECT_EQ(status(), c.message);
    EXPECT_EQ(fs::exists(standard), !c.removed);
    if (c.also_in_first_folder) {
      EXPECT_TRUE(fs::exists(root_ / "env" / std::string(kDefaultModelFile)));
    }
    const std::string failed = c.also_in_first_folder
                                   ? (root_ / "env" / std::string(kDefaultModelFile)).string()
                                   : standard.string();
    const std::string load_failure = "could not load " + failed + ": model load failed: load " +
                                     failed + ": gguf load error (status 4)";
    // When the file is removed, the load failure is kept in brackets behind the news of the
    // removal. The text then no longer begins with "could not load", and the user gets the damage
    // message.
    EXPECT_EQ(log().back(), c.removed ? "[engine] the speech model file was damaged and has been "
                                        "removed; Retry downloads it again (" +
                                            load_failure + ")"
                                      : "[engine] " + load_failure);
  }
}

// The length has to be exactly 64, so 63 digits fail. The letter g lies just past the hexadecimal
// range and fails too, while capital letters pass.
TEST(ModelDigest, OnlySixtyFourHexadecimalDigitsOtherThanZerosNameADigest) {
  struct Case {
    std::string digest;
    bool names;
  } cases[] = {
      {std::string(64, '0'), false},      {"", false},
      {std::string(63, 'a'), false},      {std::string(64, 'g'), false},
      {std::string(63, '0') + "1", true}, {std::string(64, 'F'), true},
  };
  for (const auto& c : cases) {
    ModelSource source;
    source.sha256 = c.digest;
    EXPECT_EQ(names_a_digest(source), c.names) << c.digest;
  }
}

// Without a digest there is nothing to tell a damaged file from an intact one that fails for
// another reason. A file the user may have placed by hand is therefore kept after any failed load,
// whether the device or the file was at fault.
TEST_F(Bootstrap, ABuildWithoutADigestKeepsAModelFileThatFailsToLoad) {
  download_folder_ = user_folder_;
  ports_.download.source.sha256 = std::string(64, '0');
  const fs::path standard = user_folder_ / std::string(kDefaultModelFile);
  for (const char* device : {"gpu", "cpu"}) {
    SCOPED_TRACE(device);
    // Written anew for each device, so the second pass doesn't depend on what the first one left.
    place_model(user_folder_, kDefaultModelFile, model_bytes_);
    // The graphics card is missing; on the processor the file is refused.
    load_status_ = std::string_view(device) == "cpu" ? AURALIS_STATUS_GGUF_LOAD_ERROR : 0;
    settings_ = Json{{"device", device}};
    bootstrap_and_wait();
    EXPECT_FALSE(engine());
    EXPECT_EQ(status(), kDidNotStart);
    EXPECT_TRUE(fs::exists(standard));
    // The size shows that the file wasn't emptied either.
    EXPECT_EQ(fs::file_size(standard), model_bytes_.size());
  }
}

// Bytes that can't be checked are not fetched at all, even though a server is ready to send them.
// The run still creates the per-user folder, so that the folder named in the message exists when
// the user goes to put the file there.
TEST_F(Bootstrap, ABuildWithoutADigestDownloadsNothingAndSaysWhereToPlaceTheFile) {
  download_folder_ = user_folder_;
  ports_.download.source.sha256 = std::string(64, '0');
  // A working server makes the empty request list below meaningful: a download would have
  // succeeded in reaching it.
  testing::LoopbackServer server(testing::LoopbackServer::Scheme::Http,
                                 [&](const testing::HttpRequest& request, std::size_t) {
                                   return testing::serve_range_of(model_bytes_, request);
                                 });
  ports_.download.source.url = server.url("/m");
  const std::string message =
      "Place the speech model file. This build of Wordwhirl names no digest to check a download "
      "against, so it downloads nothing: put parakeet-tdt-0.6b-v3-Q4_K_M.gguf in " +
      user_folder_.string() + ", then press Retry in the Wordwhirl window.";

  bootstrap_and_wait();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(engine());
  EXPECT_EQ(status(), message);
  // The page gets this message word for word, with the folder in it, so it can't be one of the
  // fixed texts above.
  EXPECT_EQ(engine_status()["error"], message);
  EXPECT_TRUE(fs::is_directory(user_folder_));
  // Not even an empty part file is left.
  EXPECT_TRUE(fs::is_empty(user_folder_));
  EXPECT_EQ(log().back(),
            "[engine] this build names no digest for the speech model, so it is not downloaded; "
            "place parakeet-tdt-0.6b-v3-Q4_K_M.gguf in " +
                user_folder_.string());
  const auto phases = shell_->events_named("bar-phase");
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(Json::parse(phases[0].payload),
            (Json{{"phase", "error"}, {"text", "Place the model file"}}));

  // The user places the file and presses Retry.
  place_model(user_folder_, kDefaultModelFile, model_bytes_);
  // The placed file is found and loaded although there is no digest to compare it with; the digest
  // matters for downloads and for removing files.
  ASSERT_EQ(engine_retry_command(app_).value(), "null");
  ASSERT_TRUE(eventually([this] { return bootstrap_runs(app_)->running() == 0; }));
  ASSERT_TRUE(engine()) << status().value_or("");
  EXPECT_FALSE(engine_status().contains("error"));
  // Still no request: the second run didn't turn to the server either.
  EXPECT_TRUE(server.requests().empty());
}

// The model itself opens in both runs. In the first its session is refused, which has to count as
// a failed start with no engine published; in the second the same fixture recovers.
TEST_F(Bootstrap, ASessionThatCannotBeMadeAndAFailingCapabilityQuery) {
  place_model(user_folder_, kDefaultModelFile, model_bytes_);
  settings_ = Json{{"device", "cpu"}};
  {
    // The stub's settings are shared with the threads that open models and sessions, so they are
    // changed under its mutex.
    std::lock_guard lock(stub_.control->mutex);
    stub_.control->session_status = AURALIS_STATUS_INVALID_ARGUMENT;
  }
  bootstrap_and_wait();
  EXPECT_FALSE(engine());
  EXPECT_EQ(status(), kDidNotStart);
  EXPECT_EQ(log().back(),
            "[engine] session: invalid argument: session init: invalid argument (status 1)");
  {
    std::lock_guard lock(stub_.control->mutex);
    stub_.control->session_status = 0;
    stub_.control->languages = {"en", "de"};
  }
  bootstrap_and_wait();
  ASSERT_TRUE(engine());
  EXPECT_EQ(engine()->languages, (std::vector<std::string>{"en", "de"}));
  // A successful run also clears the message that the failed one had stored.
  EXPECT_FALSE(status());
  // Warming up is the last thing a successful run logs here. Only the start of the line is
  // compared.
  EXPECT_TRUE(log().back().starts_with("[engine] warmup ")) << log().back();
}

// The older run is held inside its model opening while a newer one starts, loads and publishes.
// Whatever the older one then brings, a model or an error, comes too late: it must neither replace
// the engine nor store a message nor reach the bar.
TEST_F(Bootstrap, OverlappingRunsLeaveOnlyTheNewestPublished) {
  place_model(user_folder_, kDefaultModelFile, model_bytes_);
  // On the processor a run opens the model once, with no second try. So the first call belongs to
  // the older run and the second to the newer one.
  settings_ = Json{{"device", "cpu"}};
  for (bool older_fails : {false, true}) {
    SCOPED_TRACE(older_fails ? "the older run fails" : "the older run succeeds");
    if (auto slot = pilot_->engine.lock()) **slot = nullptr;
    std::promise<void> newer_done;
    auto release = newer_done.get_future().share();
    std::mutex models_mutex;
    std::vector<bindings::SharedModel*> models;
    int calls = 0;
    // Captures locals of this loop pass by reference, so both runs have to end before the pass
    // does; the waits for a running count of zero see to that.
    ports_.open_model = [&](const fs::path& path, const bindings::ModelOptions& options)
        -> bindings::Expected<std::shared_ptr<bindings::SharedModel>> {
      bool first = false;
      {
        std::lock_guard lock(models_mutex);
        // Counted under the mutex, since both runs come through here on their own threads.
        first = calls++ == 0;
      }
      if (first) {
        // Bounded at 20 seconds, less than the 30 of `eventually`, so a held run can end by itself
        // before the waits give up.
        release.wait_for(std::chrono::seconds(20));
        if (older_fails)
          return bindings::bindings_error{bindings::ErrorKind::LoadFailed, "late", std::nullopt};
      }
      // Opened before the mutex is taken, so the other run and the polling test aren't blocked by
      // a slow load.
      auto model = open(path, options);
      std::lock_guard lock(models_mutex);
      if (model) models.push_back(model->get());
      return model;
    };
    shell_->clear_events();
    ASSERT_TRUE(start_model_bootstrap(app_).ok());
    // The older run has to be inside the opening before the newer one starts; otherwise either of
    // them could make the first call.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(models_mutex);
      return calls == 1;
    }));
    ASSERT_TRUE(start_model_bootstrap(app_).ok());
    ASSERT_TRUE(
        eventually([this] { return bootstrap_runs(app_)->running() == 1 && engine() != nullptr; }));
    // Keeping a shared pointer stops the engine from being freed, so an equal address later really
    // means the same engine.
    auto newest = engine();
    // The newer run has finished; the older one still counts as loading.
    EXPECT_TRUE(eventually([this] { return pilot_->model_loading.load() == 1; }));
    newer_done.set_value();
    ASSERT_TRUE(eventually([this] { return bootstrap_runs(app_)->running() == 0; }));
    EXPECT_TRUE(eventually([this] { return pilot_->model_loading.load() == 0; }));

    EXPECT_EQ(engine(), newest);
    // A failed older run opens no model, which leaves one; otherwise there are two. Both runs have
    // ended, so the list can be read without its mutex.
    ASSERT_EQ(models.size(), older_fails ? 1u : 2u);
    // The newer run finished its opening first, so its model is at the front, and the published
    // session has to belong to that one.
    EXPECT_EQ(&engine()->session.lock_even_if_poisoned()->model(), models.front());
    EXPECT_FALSE(status());
    // Even the late failure stays off the bar.
    EXPECT_TRUE(shell_->events_named("bar-phase").empty());
  }
}

}  // namespace
}  // namespace wordwhirl
