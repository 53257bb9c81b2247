#pragma once
// Downloading an update package whole into memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "download/http_client.h"
#include "update/update_failure.h"

namespace wordwhirl {

// Called for every chunk of the answer body as it arrives, with the chunk's
// length and the answer's Content-Length when that is a plain decimal
// number of bytes.
using PackageProgress =
    std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total)>;

// The package's bytes. A status other than success fails with
// "Download request failed with status: {}" (DownloadStatus); a failed
// connection or read is a Network failure.
UpdateResult<std::string> download_package(HttpClient& client, const std::string& url,
                                           const PackageProgress& progress);

// Whether `status` is a success (2xx).
bool is_success_status(long status);

// The value of a Content-Length header that is a plain decimal number.
std::optional<std::uint64_t> plain_content_length(const std::optional<std::string>& header);

}  // namespace wordwhirl
