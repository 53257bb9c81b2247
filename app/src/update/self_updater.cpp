/*
 * Turns the updater settings into a ready updater and runs its two network steps. build() checks
 * settings, endpoints, running version and processor first, then copies in what check() and
 * download_and_install() need, so neither reads the settings again. A check walks the endpoints in
 * order until one gives a usable answer; an install downloads, verifies and only then hands over.
 * Each of the two makes its own HTTP client, so they share no connection.
 */
#include "update/self_updater.h"

#include <sys/utsname.h>

#include <utility>

#include "update/endpoint_url.h"
#include "update/minisign.h"
#include "update/release_manifest.h"
#include "update/updater_settings.h"

namespace wordwhirl {
namespace {

constexpr const char* kTarget = "linux";

UpdateFailure other_failure(std::string description) {
  return update_failure(UpdateFailureKind::Other, std::move(description));
}

// None means the URL is accepted. A text without a readable scheme and a scheme other than "https"
// give different descriptions, both of kind Other.
UpdateOutcome require_https(const std::string& url) {
  auto scheme = absolute_url_scheme(url);
  if (!scheme)
    return other_failure("the update endpoint " + url + " is not a URL: " + scheme.error());
  if (*scheme != "https") return other_failure("the update endpoint " + url + " is not HTTPS");
  return std::nullopt;
}

UpdateResult<std::string> processor_name() {
  utsname names{};
  if (::uname(&names) != 0 || names.machine[0] == '\0') {
    return other_failure("the processor of this computer could not be determined");
  }
  return std::string(names.machine);
}

// The manifest and the package come over https alone: a redirect to plain
// http is refused.
UpdateResult<std::unique_ptr<HttpClient>> make_client(HttpOptions options) {
  options.https_only = true;
  auto client = HttpClient::create(options);
  if (!client)
    return update_failure(UpdateFailureKind::Network,
                          "the HTTP client could not be set up: " + client.error());
  // The client is held by a unique_ptr, which cannot be copied, so it has to be moved out of the
  // result.
  return std::move(client.value());
}

struct EndpointAnswer {
  long status = 0;
  std::string body;
};

UpdateResult<EndpointAnswer> fetch(HttpClient& client, const std::string& url) {
  EndpointAnswer answer;
  HttpReceiver receiver;
  receiver.on_head = [&](const HttpHead& head) -> Outcome {
    answer.status = head.status;
    return success();
  };
  receiver.on_body = [&](std::string_view chunk) -> Outcome {
    answer.body.append(chunk);
    return success();
  };
  // A failure here means that no complete answer arrived. An HTTP error status is not judged here:
  // it comes back in the answer for check() to weigh.
  if (auto failure = client.get(url, receiver)) {
    return update_failure(
        UpdateFailureKind::Network,
        "the update endpoint " + url + " could not be reached: " + failure->message);
  }
  return answer;
}

bool is_recognised_installer(std::string_view package) {
  // An ELF program starts with the byte 0x7F and "ELF", a script with "#!". The octal escape ends
  // after three digits, so the "E" stays a character of its own.
  return package.starts_with("\177ELF") || package.starts_with("#!");
}

}  // namespace

UpdaterBuilder::UpdaterBuilder(UpdaterSetup setup, std::string running_version)
    : setup_(std::move(setup)), running_version_(std::move(running_version)) {}

UpdateOutcome UpdaterBuilder::set_endpoints(std::vector<std::string> urls) {
  // The whole list is checked before it is stored, so one refused URL leaves the earlier choice of
  // endpoints in place.
  for (const std::string& url : urls) {
    if (auto refused = require_https(url)) return refused;
  }
  endpoints_ = std::move(urls);
  return std::nullopt;
}

UpdateResult<SelfUpdater> UpdaterBuilder::build() const {
  auto settings = read_updater_settings(setup_.settings_json);
  if (!settings.ok()) return settings.failure();
  // A list given to set_endpoints() wins even when it is empty: the build then fails below instead
  // of falling back to the settings.
  const std::vector<std::string>& endpoints = endpoints_ ? *endpoints_ : settings.value().endpoints;
  if (endpoints.empty()) return other_failure("no update endpoint is configured");
  for (const std::string& url : endpoints) {
    if (auto refused = require_https(url)) return *refused;
  }
  auto running = parse_semantic_version(running_version_);
  if (!running)
    return other_failure("the running version is not a semantic version: " + running.error());
  auto arch = processor_name();
  if (!arch.ok()) return arch.failure();
  if (!setup_.installer) return other_failure("this build has no installer hand-over");

  SelfUpdater updater;
  // The installer kind of the running installation is not known here, so
  // "{{bundle_type}}" is empty and only the two-part platform key is tried.
  const EndpointValues values{running_version_, kTarget, arch.value(), ""};
  for (const std::string& url : endpoints)
    updater.endpoints_.push_back(fill_endpoint_placeholders(url, values));
  updater.pubkey_ = settings.value().pubkey;
  updater.installer_arguments_ = settings.value().installer_arguments;
  // On a machine that uname reports as "x86_64" the key is "linux-x86_64".
  updater.platform_keys_ = {std::string(kTarget) + "-" + arch.value()};
  updater.running_ = running.value();
  updater.http_ = setup_.http;
  updater.installer_ = setup_.installer;
  return updater;
}

UpdateResult<std::optional<UpdateInfo>> SelfUpdater::check() const {
  auto client = make_client(http_);
  if (!client.ok()) return client.failure();
  // `last` holds the most recent endpoint's failure and is returned only when the loop runs out.
  // With two endpoints, the first unreachable and the second answering 500, the caller learns of
  // the 500.
  UpdateFailure last = update_failure(UpdateFailureKind::NoReleaseManifest,
                                      "no update endpoint answered with a release manifest");
  for (const std::string& url : endpoints_) {
    auto answer = fetch(*client.value(), url);
    if (!answer.ok()) {
      last = answer.failure();
      continue;
    }
    // This has to come before the success test: 204 is itself a 2xx status, but it has no body to
    // read as a manifest.
    if (answer.value().status == 204) return std::optional<UpdateInfo>{};
    if (is_success_status(answer.value().status)) {
      // A success status ends the search even when the manifest turns out unreadable; later
      // endpoints are not asked.
      return read_release_manifest(answer.value().body, running_, platform_keys_);
    }
    last = update_failure(UpdateFailureKind::NoReleaseManifest,
                          "the update endpoint " + url + " answered with status " +
                              std::to_string(answer.value().status));
  }
  return last;
}

UpdateOutcome SelfUpdater::download_and_install(const UpdateInfo& update,
                                                const PackageProgress& progress) const {
  auto client = make_client(http_);
  if (!client.ok()) return client.failure();
  auto package = download_package(*client.value(), update.package_url, progress);
  if (!package.ok()) return package.failure();
  // The signature is checked over the downloaded bytes before anything looks at their content or
  // starts them. The same bytes in memory then go to the installer.
  if (auto refused = verify_minisign(package.value(), update.signature, pubkey_)) return refused;
  if (!is_recognised_installer(package.value())) {
    return other_failure(
        "the package is not a recognised installer (neither an ELF program nor a script)");
  }
  // Reaching the final return means the installer was started but left this process running; the
  // caller then has to end it.
  if (auto started = installer_->start_and_exit(package.value(), installer_arguments_); !started) {
    return other_failure(started.error());
  }
  return std::nullopt;
}

}  // namespace wordwhirl
