/*
 * Runs blocking GETs on one libcurl handle and streams each response to the caller's receiver.
 * During a request libcurl calls the header and write callbacks, which pass their data to a
 * per-request `Transfer`; it gathers the head, hands it on once and then forwards the body. When
 * the receiver refuses, the callback returns 0, libcurl aborts, and the stored refusal is reported
 * instead of libcurl's own error. The handle is reused with the settings made at creation, so
 * requests on one client must not overlap.
 */
#include "download/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace wordwhirl {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kReadBuffer = 64 * 1024;

CURL* curl_of(void* handle) { return static_cast<CURL*>(handle); }

// The initialisation runs once per process and its code is kept, so after a failure later clients
// fail as well, without another try.
bool global_init_ok() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK;
}

// Other 3xx answers, such as 304, are not in this list, so their heads go to the receiver as final
// ones.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: `tolower` is undefined for the negative values a plain `char` can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// The time-out code also covers a transfer that stalls midway, because the low-speed limit ends
// with the same code.
bool is_unreachable(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT;
}

// One GET: the head of the response being received, and whether the head
// of the final response has been handed on.
struct Transfer {
  CURL* curl;
  const HttpReceiver& receiver;
  HttpHead head;
  bool head_delivered = false;
  // Set only when the receiver said no, which tells a deliberate abort from a network error.
  std::optional<std::string> refusal;

  bool deliver_head() {
    // Repeat calls return the first verdict without calling `on_head` again.
    if (head_delivered) return !refusal;
    // Set before the receiver is asked, so a head it refuses still counts as received.
    head_delivered = true;
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
      head.status = status;
    auto accepted = receiver.on_head(head);
    if (!accepted) refusal = accepted.error();
    return accepted.ok();
  }

  bool take_header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new response, so a redirect's Content-Length cannot remain in
      // the head of the answer that follows it.
      head = HttpHead{};
      const auto space = line.find(' ');
      // For "HTTP/1.1 206 Partial Content" the number is read after the first space and ends at
      // the next one, giving 206.
      if (space != std::string_view::npos)
        head.status = std::strtol(line.data() + space + 1, nullptr, 10);
      return true;
    }
    // Interim answers and redirects that will be followed have no body of ours.
    if (trim(line).empty())
      return head.status < 200 || is_followed_redirect(head.status) || deliver_head();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view name = trim(line.substr(0, colon));
    if (equals_ignoring_case(name, "content-range"))
      head.content_range = std::string(trim(line.substr(colon + 1)));
    if (equals_ignoring_case(name, "content-length"))
      head.content_length = std::string(trim(line.substr(colon + 1)));
    return true;
  }

  bool take_body(std::string_view piece) {
    // Normally the head has gone out by now. A redirect status without a Location is not followed,
    // though, so its head is first delivered here, with its body.
    if (!deliver_head()) return false;
    auto accepted = receiver.on_body(piece);
    if (!accepted) refusal = accepted.error();
    return accepted.ok();
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  return transfer->take_header_line(std::string_view(data, bytes)) ? bytes : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  return transfer->take_body(std::string_view(data, bytes)) ? bytes : 0;
}

bool set_options(CURL* curl, const HttpOptions& options) {
  bool ok = true;
  // One failed option keeps `ok` false, whatever the later ones return.
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects));
  const char* protocols = options.https_only ? "https" : "http,https";
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                       static_cast<long>(options.connect_timeout.count())));
  // No byte for this long, while waiting for the head or for more body.
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(options.stall_timeout.count())));
  set(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBuffer));
  // A proxy's answer to CONNECT is not the server's head.
  set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write));
  if (options.ca_file) set(curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str()));
  return ok;
}

}  // namespace

Result<std::unique_ptr<HttpClient>> HttpClient::create(const HttpOptions& options) {
  if (!global_init_ok()) return fail("the HTTP library could not be initialised");
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("the HTTP library could not make a client");
  // The client owns the handle before the options are set, so the failure return below frees it
  // through the destructor.
  std::unique_ptr<HttpClient> client(new HttpClient(curl));
  if (!set_options(curl, options)) return fail("the HTTP library refused the client's settings");
  return client;
}

HttpClient::~HttpClient() { curl_easy_cleanup(curl_of(handle_)); }

std::optional<HttpFailure> HttpClient::get_range(const std::string& url, std::uint64_t first,
                                                 std::uint64_t last, const HttpReceiver& receiver) {
  // 0 and 8388607 give "0-8388607"; libcurl adds the "bytes=" itself.
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  return perform(url, range.c_str(), receiver);
}

std::optional<HttpFailure> HttpClient::get(const std::string& url, const HttpReceiver& receiver) {
  return perform(url, nullptr, receiver);
}

std::optional<HttpFailure> HttpClient::perform(const std::string& url, const char* range,
                                               const HttpReceiver& receiver) {
  CURL* curl = curl_of(handle_);
  Transfer transfer{curl, receiver, {}, false, std::nullopt};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // A null range clears the one an earlier `get_range` left on the handle.
  curl_easy_setopt(curl, CURLOPT_RANGE, range);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(curl);
  // The buffer is a local of this call, so the handle must not keep pointing to it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Checked before `code`, because after a refusal libcurl reports only a generic callback error.
  if (transfer.refusal) return HttpFailure{*transfer.refusal, transfer.head_delivered, false};
  if (code != CURLE_OK) {
    std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return HttpFailure{std::move(message), transfer.head_delivered, is_unreachable(code)};
  }
  // Covers a response without a body whose head was held back as a redirect's; without this the
  // receiver would never see its status.
  if (!transfer.deliver_head()) return HttpFailure{*transfer.refusal, true, false};
  return std::nullopt;
}

}  // namespace wordwhirl
