/*
 * Copies of a reply share one Slot, so an answer through one copy settles them all.
 */
#include "platform/command_reply.h"

#include <utility>

namespace wordwhirl::platform {

CommandReply::CommandReply(Sink sink) : slot_(std::make_shared<Slot>()) {
  slot_->sink = std::move(sink);
}

void CommandReply::resolve_json(std::string json_text) { deliver(true, std::move(json_text)); }

void CommandReply::reject(std::string message) { deliver(false, std::move(message)); }

bool CommandReply::answered() const { return slot_->answered.load(); }

void CommandReply::deliver(bool ok, std::string body) {
  // exchange sets the flag and returns its old value in one step, so racing answers cannot both
  // pass.
  if (slot_->answered.exchange(true)) return;
  if (slot_->sink) slot_->sink(ok, std::move(body));
}

}  // namespace wordwhirl::platform
