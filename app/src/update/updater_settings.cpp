/*
 * Reads the JSON settings into the endpoints, the public key and one installer argument. The
 * members are checked in that order and the first wrong one ends the reading, so a failure names a
 * single problem. Whether the endpoints are usable URLs is left to the updater's build step.
 */
#include "update/updater_settings.h"

#include <array>
#include <utility>

#include "config/json.h"

namespace wordwhirl {
namespace {

struct InstallMode {
  const char* name;
  const char* argument;
};

constexpr std::array<InstallMode, 3> kInstallModes = {{
    {"passive", "--passive"},
    {"basicUi", "--basic-ui"},
    {"quiet", "--quiet"},
}};

UpdateFailure settings_failure(std::string description) {
  // Callers pass the rest of the sentence, starting with its verb, as in "have no `pubkey` text".
  return update_failure(UpdateFailureKind::Other, "the updater settings " + std::move(description));
}

UpdateResult<std::vector<std::string>> read_endpoints(const Json& settings) {
  std::vector<std::string> endpoints;
  const auto found = settings.find("endpoints");
  // A missing list is not a failure here: it reads as empty, and the endpoints may still come from
  // set_endpoints().
  if (found == settings.end()) return endpoints;
  if (!found->is_array()) return settings_failure("have an `endpoints` that is not a list");
  for (const Json& endpoint : *found) {
    if (!endpoint.is_string()) return settings_failure("have an endpoint that is not text");
    endpoints.push_back(endpoint.get<std::string>());
  }
  return endpoints;
}

UpdateResult<std::string> read_install_argument(const Json& settings) {
  // The default also stands when `windows` is not an object or `installMode` is not text; only a
  // text that matches no known name is refused.
  std::string mode = "passive";
  const auto windows = settings.find("windows");
  if (windows != settings.end() && windows->is_object()) {
    const auto found = windows->find("installMode");
    if (found != windows->end() && found->is_string()) mode = found->get<std::string>();
  }
  for (const auto& known : kInstallModes) {
    // The match is exact, so "quiet" gives "--quiet" but "Quiet" is an unknown mode.
    if (mode == known.name) return std::string(known.argument);
  }
  return settings_failure("name an unknown install mode \"" + mode + "\"");
}

}  // namespace

UpdateResult<UpdaterSettings> read_updater_settings(std::string_view json) {
  auto parsed = json_parse(json);
  if (!parsed) return settings_failure("are not JSON: " + parsed.error());
  const Json& settings = parsed.value();
  if (!settings.is_object()) return settings_failure("are not a JSON object");
  auto endpoints = read_endpoints(settings);
  if (!endpoints.ok()) return endpoints.failure();
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string())
    return settings_failure("have no `pubkey` text");
  auto argument = read_install_argument(settings);
  if (!argument.ok()) return argument.failure();
  return UpdaterSettings{
      std::move(endpoints.value()), pubkey->get<std::string>(), {std::move(argument.value())}};
}

}  // namespace wordwhirl
