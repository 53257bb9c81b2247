/*
 * Answers the page's update calls by handing each reply to a task function together with the
 * shared Pending record and the ports. An install is guarded by a flag in the application's state:
 * claim_update_install must have succeeded before update_install_command runs, because that body
 * clears the flag at its end without asking who set it.
 */
#include "main/commands_update.h"

#include <atomic>

#include "main/events.h"

namespace wordwhirl {
namespace {

struct InstallSlot {
  std::atomic<bool> taken{false};
};

std::shared_ptr<InstallSlot> install_slot(const platform::AppHandle& app) {
  app->state().manage(std::make_shared<InstallSlot>());  // refused when already placed
  return app->state().get<InstallSlot>();
}

// Gives the slot back also when the install fails inside.
struct SlotRelease {
  explicit SlotRelease(std::shared_ptr<InstallSlot> slot) : slot(std::move(slot)) {}
  ~SlotRelease() { slot->taken.store(false); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

  std::shared_ptr<InstallSlot> slot;
};

std::shared_ptr<Pending> pending_of(const platform::AppHandle& app) {
  // Without a placed Pending the call gets a fresh one of its own, so nothing stored in it reaches
  // the next call.
  if (auto placed = app->state().get<Pending>()) return placed;
  return std::make_shared<Pending>();
}

}  // namespace

CommandAnswer update_current_command() { return answer_json(Json(kApplicationVersion)); }

UpdatePorts update_ports(const platform::AppHandle& app) {
  UpdatePorts ports;
  ports.current_version = kApplicationVersion;
  ports.progress = [app](std::uint64_t got, std::optional<std::uint64_t> total) {
    (void)emit_to_all(app, event::kUpdateProgress,
                      update_progress_payload(got, total));  // a lost event is no failure
  };
  return ports;
}

void update_check_command(const platform::AppHandle& app, platform::CommandReply reply) {
  update_check_task(app, pending_of(app), update_ports(app), std::move(reply));
}

bool claim_update_install(const platform::AppHandle& app) {
  // exchange returns the old value: of two callers at once, one reads false and wins, the other
  // reads true and is refused.
  return !install_slot(app)->taken.exchange(true);
}

void update_install_command(const platform::AppHandle& app, platform::CommandReply reply) {
  SlotRelease release(install_slot(app));
  update_install_task(app, pending_of(app), update_ports(app), std::move(reply));
}

}  // namespace wordwhirl
