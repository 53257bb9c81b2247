#pragma once
// The model bootstrap: finds the speech model (downloading the default file
// when none is present), opens it on the device the `device` setting asks
// for, with the processor as the fallback of "auto", creates the session,
// publishes the engine in Pilot and warms it up. A failure becomes a user
// message, kept in Pilot for the pages and shown on the bar. A build that
// names no digest for the default file downloads nothing and deletes no
// model file: its message says where to place the file.
//
// Runs may overlap: a process-wide download lock lets one at a time look
// the model up and download it, and only the newest run publishes its
// engine, its message and its bar phase.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/open_model.h"
#include "config/json.h"
#include "download/model_download.h"
#include "platform/shell.h"

namespace wordwhirl {

enum class DeviceChoice { Auto, Gpu, Cpu };

// Trimmed and lower-cased: "cpu" is Cpu; "gpu", "cuda", "metal", "vulkan"
// are Gpu; anything else is Auto.
DeviceChoice parse_device(std::string_view text);
// The choice of the `device` setting; missing or not a string is Auto.
DeviceChoice device_choice_of(const Json& settings);

// The user message for a failure text of the bootstrap or the download.
std::string plain_engine_error(std::string_view failure);

// The whole percentage of a download to log after (got, total): a multiple
// of 10 that differs from the one of the previous call, which `previous`
// remembers in every case. None for a total of 0.
std::optional<std::uint64_t> download_percent_to_log(std::uint64_t got, std::uint64_t total,
                                                     std::optional<std::uint64_t>& previous);

// Where a run finds its inputs and how it reaches the engine.
struct BootstrapPorts {
  std::function<Json()> read_settings;
  // The folders searched for model files, in order.
  std::function<std::vector<std::filesystem::path>()> model_folders;
  // Where a download goes; none when there is no per-user folder.
  std::function<std::optional<std::filesystem::path>()> download_folder;
  DownloadRequest download;
  std::function<bindings::Expected<std::shared_ptr<bindings::SharedModel>>(
      const std::filesystem::path&, const bindings::ModelOptions&)>
      open_model;
  std::function<void(std::string_view line)> log;
};

// The application's own: settings file, model folders, the built-in model
// source, the process's engine, the standard error stream.
BootstrapPorts default_bootstrap_ports();

// One run on the calling thread (the body `model_bootstrap` runs with
// the default ports).
void run_model_bootstrap(const platform::AppHandle& app, const BootstrapPorts& ports);

// Finds, downloads or loads the model; counts itself in `model_loading`
// while it runs.
void model_bootstrap(platform::AppHandle app);

}  // namespace wordwhirl
