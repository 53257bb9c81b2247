/*
 * Runs a check or an install for the page and answers its call. Both build a fresh updater from
 * the registered setup, and they meet only in the pending slot: a successful check overwrites it,
 * an install empties it. The slot's lock is held just for that exchange, never during network
 * work. Updater failures reach the page as a plain sentence, while those of the check or install
 * itself also go to stderr with their full description.
 */
#include "update/update_tasks.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/log_line.h"
#include "base/utf8.h"
#include "config/json.h"
#include "update/endpoint_url.h"
#include "update/plain_error.h"
#include "update/self_updater.h"

namespace wordwhirl {
namespace {

constexpr const char* kOverrideVariable = "WORDWHIRL_UPDATE_URL";
constexpr const char* kNothingPending = "No update is waiting. Check for updates first.";

// The endpoint that replaces the configured ones: none when the variable is
// unset (or not UTF-8), else the URL or the rejection for the page.
std::optional<Result<std::string>> endpoint_override() {
  const char* value = std::getenv(kOverrideVariable);
  if (value == nullptr || !utf8_valid(value)) return std::nullopt;
  // Only the form of the URL is tested here; set_endpoints() later refuses one that is not HTTPS.
  auto scheme = absolute_url_scheme(value);
  if (!scheme)
    return Result<std::string>(
        fail(std::string(kOverrideVariable) + " is not a URL: " + scheme.error()));
  return Result<std::string>(std::string(value));
}

UpdateResult<SelfUpdater> build_updater(const platform::AppHandle& app,
                                        const std::string& current_version,
                                        const std::optional<std::string>& override_url) {
  auto setup = app->state().get<UpdaterSetup>();
  if (!setup) return update_failure(UpdateFailureKind::Other, "the self-updater is not registered");
  UpdaterBuilder builder(*setup, current_version);
  if (override_url) {
    if (auto refused = builder.set_endpoints({*override_url})) return *refused;
  }
  return builder.build();
}

std::string update_view_json(const std::string& current_version,
                             const std::optional<UpdateInfo>& offer) {
  Json view = Json::object();
  view["current"] = current_version;
  // The page finds `available` in every answer: null without an offer, else an object whose
  // `notes` may be null.
  view["available"] = nullptr;
  if (offer) {
    view["available"] = Json::object();
    view["available"]["version"] = offer->version;
    view["available"]["notes"] = offer->notes ? Json(*offer->notes) : Json(nullptr);
  }
  return json_compact(view);
}

// The page's answer, or its rejection.
Result<std::string> check_for_update(const platform::AppHandle& app, Pending& pending,
                                     const UpdatePorts& ports) {
  std::optional<std::string> override_url;
  if (auto override_endpoint = endpoint_override()) {
    // This message names the variable and goes to the page as it is, without passing through
    // plain_error().
    if (!*override_endpoint) return fail(override_endpoint->error());
    override_url = override_endpoint->value();
  }
  auto updater = build_updater(app, ports.current_version, override_url);
  if (!updater.ok()) return fail(plain_error(updater.failure(), ports.current_version));
  auto offer = updater.value().check();
  if (!offer.ok()) {
    write_stderr_line("[update] check: " + offer.failure().description);
    return fail(plain_error(offer.failure(), ports.current_version));
  }
  // The answer is written before the offer is moved into the slot. A check that finds nothing
  // stores none and so clears an earlier offer, whereas a failed check returns before this and
  // leaves the slot alone.
  std::string answer = update_view_json(ports.current_version, offer.value());
  auto slot = pending.update.lock();
  if (!slot) return fail(slot.error());
  **slot = std::move(offer.value());
  return answer;
}

// Returns only on failure, or where the installer leaves the end of the
// process to us.
UpdateOutcome install_update(const platform::AppHandle& app, const UpdateInfo& update,
                             const UpdatePorts& ports) {
  // The endpoint override plays no part here, because the offer already carries the URL and the
  // signature of its package.
  auto updater = build_updater(app, ports.current_version, std::nullopt);
  if (!updater.ok()) return updater.failure();
  std::uint64_t got = 0;
  // The download reports the size of each piece, but the page's port wants the running total:
  // pieces of 1000 and 500 bytes are passed on as 1000 and 1500. `got` is captured by reference
  // and outlives the call that uses it.
  auto report_chunk = [&ports, &got](std::uint64_t chunk_bytes,
                                     std::optional<std::uint64_t> total) {
    got += chunk_bytes;
    ports.progress(got, total);
  };
  return updater.value().download_and_install(update, report_chunk);
}

}  // namespace

void update_check_task(platform::AppHandle app, std::shared_ptr<Pending> pending, UpdatePorts ports,
                       platform::CommandReply reply) {
  auto answer = check_for_update(app, *pending, ports);
  if (answer) {
    reply.resolve_json(std::move(answer.value()));
  } else {
    reply.reject(answer.error());
  }
}

void update_install_task(platform::AppHandle app, std::shared_ptr<Pending> pending,
                         UpdatePorts ports, platform::CommandReply reply) {
  std::optional<UpdateInfo> update;
  {
    auto slot = pending->update.lock();
    if (!slot) {
      reply.reject(slot.error());
      return;
    }
    // Taking the offer out under the lock means that a second install finds nothing and cannot
    // start the same package again. After a failed install the slot stays empty until a new check
    // fills it.
    update = std::exchange(**slot, std::nullopt);
  }
  if (!update) {
    reply.reject(kNothingPending);
    return;
  }
  auto failure = install_update(app, *update, ports);
  if (!failure) {
    app->restart();  // the page's call stays unanswered: the program starts again
    return;
  }
  write_stderr_line("[update] install " + update->version + ": " + failure->description);
  reply.reject(plain_error(*failure, ports.current_version));
}

}  // namespace wordwhirl
