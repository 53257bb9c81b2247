#pragma once
// The download of the default speech model into the per-user models folder:
// ranges of at most 8 MiB into a side file ("<file>.part") that a later call
// resumes from, then the size and SHA-256 checks, then the move into place.
// A partial answer that does not continue the side file ends the call and
// empties the side file; a call that finds it empty asks for the whole file.
// More bytes than the file's size end the call too, and the side file goes.
// Every failure is one sentence; those that a Retry continues say so.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "download/http_client.h"
#include "platform/result.h"

namespace wordwhirl {

inline constexpr std::uint64_t kModelRangeSize = 8ull * 1024 * 1024;

// The published file: where it is served and what it must be.
struct ModelSource {
  std::string url;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits
  std::uint64_t range_size = kModelRangeSize;
};

// The default model file as this build was configured with it.
ModelSource default_model_source();

// Whether `source` names the digest of its file: 64 hexadecimal digits other
// than the placeholder of zeros a build carries until its digest is set.
// Without one no download can pass its check, and no file can be told
// damaged.
bool names_a_digest(const ModelSource& source);

// The inclusive byte range a request from `have` asks for: at most
// `range_size` bytes, never past the last byte of a file of `total` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
ByteRange next_range(std::uint64_t have, std::uint64_t range_size, std::uint64_t total);

// Called with (bytes got, total bytes): once after the side file is opened
// and after every piece written.
using ProgressCallback = std::function<void(std::uint64_t got, std::uint64_t total)>;

struct DownloadRequest {
  ModelSource source = default_model_source();
  HttpOptions http;
  std::function<void(std::string_view line)> log;  // none: the standard error stream
};

// Fetches the file into `folder` (created when missing) and returns its
// path. An existing file of the right size is returned at once, unchecked.
Result<std::filesystem::path> download_model(const std::filesystem::path& folder,
                                             const ProgressCallback& progress,
                                             const DownloadRequest& request = {});

}  // namespace wordwhirl
