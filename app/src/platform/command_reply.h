#pragma once
// The one-shot answer to a page command.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wordwhirl::platform {

class CommandReply {
 public:
  // `sink` receives (true, compact JSON text) for a result or (false,
  // message) for an error; the shell turns the message into a JSON string.
  using Sink = std::function<void(bool ok, std::string body)>;

  explicit CommandReply(Sink sink);

  // Only the first answer is delivered; later ones are dropped.
  void resolve_json(std::string json_text);
  void reject(std::string message);
  bool answered() const;

 private:
  struct Slot {
    Sink sink;
    std::atomic<bool> answered{false};
  };
  void deliver(bool ok, std::string body);

  std::shared_ptr<Slot> slot_;
};

// A page command as the shell delivers it.
struct CommandCall {
  std::string name;
  // The arguments as the page wrote them (JSON text); empty when the page
  // sent raw bytes instead of an argument object.
  std::optional<std::string> arguments_json;
  CommandReply reply;
};

}  // namespace wordwhirl::platform
