#pragma once
// The blocking HTTP client of the model download: TLS through the system's
// provider, the system's proxy settings, redirects followed (at most 10 in a
// row, to http or https only) with the range and user agent kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace wordwhirl {

struct HttpOptions {
  std::string user_agent = "Wordwhirl/0.3.1";
  std::chrono::seconds connect_timeout{15};
  // How long the client waits for a response's head, and for each further
  // piece of its body.
  std::chrono::seconds stall_timeout{30};
  // Certificates trusted in place of the system's (none: the system's).
  std::optional<std::filesystem::path> ca_file;
  // Speak https only, also where a redirect leads.
  bool https_only = false;
};

// The head of the response that the body belongs to (after redirects).
struct HttpHead {
  long status = 0;
  std::optional<std::string> content_range;
  std::optional<std::string> content_length;  // the header's text as sent
};

struct HttpReceiver {
  // Called once, before the first piece of body; a refusal ends the
  // transfer with that error.
  std::function<Outcome(const HttpHead&)> on_head;
  // Called for every piece of body in order; a refusal ends the transfer.
  std::function<Outcome(std::string_view piece)> on_body;
};

struct HttpFailure {
  std::string message;
  // Whether the head of the final response had arrived.
  bool head_received = false;
  // A connection that could not be made, or a time-out.
  bool unreachable = false;
};

class HttpClient {
 public:
  // Fails with the library's text when the client cannot be set up.
  static Result<std::unique_ptr<HttpClient>> create(const HttpOptions& options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url` with "Range: bytes={first}-{last}"; the body is read until
  // the server ends it. None on success.
  std::optional<HttpFailure> get_range(const std::string& url, std::uint64_t first,
                                       std::uint64_t last, const HttpReceiver& receiver);
  // GET `url` whole. None on success.
  std::optional<HttpFailure> get(const std::string& url, const HttpReceiver& receiver);

 private:
  explicit HttpClient(void* handle) : handle_(handle) {}
  std::optional<HttpFailure> perform(const std::string& url, const char* range,
                                     const HttpReceiver& receiver);
  void* handle_;  // CURL*
};

}  // namespace wordwhirl
