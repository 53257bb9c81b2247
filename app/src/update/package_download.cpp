/*
 * Fetches a package into one string while reporting progress, and sorts failures into bad status
 * or network trouble. The head callback checks the status and notes the total; the body callback
 * appends and reports.
 */
#include "update/package_download.h"

#include <charconv>

namespace wordwhirl {

bool is_success_status(long status) { return status >= 200 && status <= 299; }

std::optional<std::uint64_t> plain_content_length(const std::optional<std::string>& header) {
  if (!header || header->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = header->data() + header->size();
  const auto [stop, error] = std::from_chars(header->data(), end, value);
  // The whole header must be digits that fit 64 bits: "1024" gives 1024, while "12abc", "-1" and
  // an overflowing number give none.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

UpdateResult<std::string> download_package(HttpClient& client, const std::string& url,
                                           const PackageProgress& progress) {
  std::string package;
  std::optional<std::uint64_t> total;
  std::optional<std::string> bad_status;
  HttpReceiver receiver;
  receiver.on_head = [&](const HttpHead& head) -> Outcome {
    if (!is_success_status(head.status)) {
      // Kept outside the callback so that the code after get can tell a refused status from a
      // connection failure.
      bad_status = "Download request failed with status: " + std::to_string(head.status);
      return fail(*bad_status);
    }
    total = plain_content_length(head.content_length);
    return success();
  };
  receiver.on_body = [&](std::string_view chunk) -> Outcome {
    package.append(chunk);
    progress(chunk.size(), total);
    return success();
  };
  if (auto failure = client.get(url, receiver)) {
    if (bad_status) return update_failure(UpdateFailureKind::DownloadStatus, *bad_status);
    return update_failure(UpdateFailureKind::Network,
                          "the package download failed: " + failure->message);
  }
  return package;
}

}  // namespace wordwhirl
