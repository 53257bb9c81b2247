/*
 * Fetches one file in successive byte ranges into a side file, and gives it its final name only
 * once size and digest match. A `Download` object serves a single call, and its `have_` is the
 * position that requests, truncation, progress and messages go by. For each range the HTTP client
 * calls back into `begin_body`, which accepts or refuses the answer and positions the file, and
 * then into `take_piece` for the bytes. The loop asks again from the new position until the full
 * size is held.
 */
#include "download/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/log_line.h"
#include "config/fd_write.h"
#include "download/file_digest.h"

namespace wordwhirl {
namespace {

namespace fs = std::filesystem;

std::string os_error_text() { return std::strerror(errno); }

constexpr const char* kWrongPart =
    "the server sent the wrong part of the file; Retry downloads it again from the start";

// The side file, closed on every way out.
class SideFile {
 public:
  explicit SideFile(int fd) : fd_(fd) {}
  ~SideFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SideFile(const SideFile&) = delete;
  SideFile& operator=(const SideFile&) = delete;

  // `ftruncate` does not move the write position, so the seek is needed: after cutting 500 bytes
  // to 0, the next write would otherwise land at 500 behind a gap of zeros.
  bool cut_to(std::uint64_t size) {
    const auto offset = static_cast<off_t>(size);
    return ::ftruncate(fd_, offset) == 0 && ::lseek(fd_, offset, SEEK_SET) == offset;
  }
  bool write_all(std::string_view bytes) { return write_fully(fd_, bytes); }
  bool flush_and_close() {
    const bool flushed = ::fsync(fd_) == 0;
    const int fd = fd_;
    // Cleared before the close so that the destructor does not close the same number again, which
    // may by then belong to another file.
    fd_ = -1;
    return ::close(fd) == 0 && flushed;
  }

 private:
  int fd_;
};

std::optional<std::uint64_t> size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

// One call of the download: the file being fetched and how far it is.
class Download {
 public:
  // The request and the callback are held by reference and must outlive this object. The paths
  // build on one another, so the members must stay declared in the order source, final, side.
  Download(const fs::path& folder, const ProgressCallback& progress, const DownloadRequest& request)
      : source_(request.source),
        http_(request.http),
        log_(request.log ? request.log : write_stderr_line),
        progress_(progress),
        folder_(folder),
        final_(folder / source_.file_name),
        side_(final_.string() + ".part"),
        total_text_(std::to_string(source_.size)) {}

  Result<fs::path> run() {
    if (auto size = size_of(final_)) {
      if (*size == source_.size) return final_;
      log_("[download] " + final_.string() + " is " + std::to_string(*size) + " bytes, want " +
           total_text_ + "; downloading again");
      std::error_code error;
      // `remove` also returns false when the file is already gone; only a real error stops the
      // download.
      if (!fs::remove(final_, error) && error) {
        return fail("could not replace " + final_.string() + ": " + error.message());
      }
    }
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) return fail("could not create " + folder_.string() + ": " + error.message());

    auto client = HttpClient::create(http_);
    if (!client) return fail("download setup failed: " + client.error());
    // Must come before the open: O_CREAT makes a missing side file an empty one, which would then
    // be taken for the mark of a wrong part.
    resume_point();
    const int fd = ::open(side_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("could not write " + side_.string() + ": " + os_error_text());
    SideFile file(fd);
    report_progress();

    // A side file that is already complete skips the loop and goes straight to the checks.
    while (have_ < source_.size) {
      if (auto failed = fetch_one_range(**client, file); !failed) return fail(failed.error());
    }
    if (!file.flush_and_close()) return disk_full();
    return verify_and_place();
  }

 private:
  // An empty side file is what an answer with the wrong part leaves: this
  // call then asks for the whole file, with no range.
  void resume_point() {
    const auto size = size_of(side_);
    // True only for a side file that exists and is empty; a missing one has no size and is fetched
    // by ranges.
    ask_whole_file_ = size == 0u;
    // A side file longer than the wanted size counts as nothing held, and the first accepted
    // answer cuts it to 0.
    have_ = size && *size <= source_.size ? *size : 0;
    if (have_ >= 1 && have_ < source_.size) {
      log_("[download] resuming at " + std::to_string(have_) + " of " + total_text_);
    }
  }

  void report_progress() {
    if (progress_) progress_(std::min(have_, source_.size), source_.size);
  }

  Error disk_full() const {
    return fail("could not write " + side_.string() + ": " + os_error_text() +
                " (is the disk full?)");
  }

  Error interrupted(const std::string& why) const {
    return fail("the model download was interrupted at " + std::to_string(have_) + " of " +
                total_text_ + " bytes (" + why + "); Retry continues from there");
  }

  // A 206 continues the file only when its range starts where the side
  // file ends.
  bool continues_here(const HttpHead& head) const {
    // The hyphen ends the number: with 100 bytes held, "bytes 100-199/300" matches and "bytes
    // 1000-1999/3000" does not.
    const std::string expected = "bytes " + std::to_string(have_) + "-";
    return head.content_range && head.content_range->starts_with(expected);
  }

  // A partial answer that starts elsewhere, or says nowhere where, cannot
  // be placed: its bytes are not taken, the side file is emptied, and the
  // next call asks for the whole file. A whole answer starts the file
  // again, at most once per call after bytes were held, so that a server
  // that ignores ranges and ends the file early cannot keep the download
  // going round.
  Outcome begin_body(const HttpHead& head, SideFile& file, std::uint64_t& start) {
    if (head.status == 206 && continues_here(head)) {
      // The body continues the file at `have_`.
    } else if (head.status == 206) {
      have_ = 0;
      if (!file.cut_to(0)) return disk_full();
      return fail(kWrongPart);
    } else if (head.status == 200) {
      // Example: with 50 bytes held, a 200 restarts the file and sets `restarted_`. If that answer
      // ends at 80, the next request meets another 200 with bytes held, and the call stops here.
      if (have_ > 0 && restarted_) {
        return interrupted("the server ignores the requested range and ended the file early");
      }
      restarted_ = restarted_ || have_ > 0;
      have_ = 0;
      // `start` belongs to `fetch_one_range`. Left at 50, a restarted answer that brought exactly
      // 50 bytes would look as if nothing had been sent.
      start = 0;
    } else {
      return fail("the model download failed: the server answered HTTP " +
                  std::to_string(head.status));
    }
    // Runs before the first piece, so that writing begins exactly at `have_` and older bytes
    // beyond it are gone.
    if (!file.cut_to(have_)) return disk_full();
    return success();
  }

  Outcome take_piece(std::string_view piece, SideFile& file) {
    // Comparing with the space left avoids an overflowing sum; the subtraction cannot wrap because
    // `have_` never exceeds the size.
    if (piece.size() > source_.size - have_) return too_long();
    if (!file.write_all(piece)) return disk_full();
    // Counted only after the whole piece is written, so progress never runs ahead of the file.
    have_ += piece.size();
    report_progress();
    return success();
  }

  Outcome fetch_one_range(HttpClient& client, SideFile& file) {
    std::uint64_t start = have_;
    const ByteRange range = next_range(have_, source_.range_size, source_.size);
    std::optional<std::string> own_failure;
    HttpReceiver receiver{
        [&](const HttpHead& head) { return noted(begin_body(head, file, start), own_failure); },
        [&](std::string_view piece) { return noted(take_piece(piece, file), own_failure); },
    };
    // The flag holds for one request; if the whole answer ends early, the next request uses a
    // range again.
    const bool whole = std::exchange(ask_whole_file_, false);
    auto failure = whole ? client.get(source_.url, receiver)
                         : client.get_range(source_.url, range.first, range.last, receiver);
    // Looked at first because the client also reports a refusal as a failure, and
    // `transport_failure` would wrap the finished sentence in a second message.
    if (own_failure) return fail(*own_failure);
    if (failure) return transport_failure(*failure);
    // An answer that succeeds without adding a byte would otherwise repeat the same request
    // endlessly.
    if (have_ == start) return interrupted("the server sent nothing");
    return success();
  }

  static Outcome noted(Outcome outcome, std::optional<std::string>& own_failure) {
    if (!outcome) own_failure = outcome.error();
    return outcome;
  }

  Outcome transport_failure(const HttpFailure& failure) const {
    if (failure.head_received || have_ > 0) return interrupted(failure.message);
    if (failure.unreachable)
      return fail("could not reach the model download (are you offline?): " + failure.message);
    return fail("the model download failed: " + failure.message);
  }

  // Bytes past the file's end cannot be placed: what the side file holds
  // is not the file, and the next call starts from nothing.
  Error too_long() const {
    std::error_code ignored;
    fs::remove(side_, ignored);
    return fail("the model download was damaged: the server sent more than the file's " +
                total_text_ + " bytes; Retry downloads it again from the start");
  }

  Result<fs::path> verify_and_place() {
    // The size is read back from the disk instead of trusting `have_`; a file that cannot be
    // examined counts as 0 bytes.
    const std::uint64_t size = size_of(side_).value_or(0);
    if (size > source_.size) return too_long();
    if (size < source_.size) {
      return fail("the model download stopped at " + std::to_string(size) + " of " + total_text_ +
                  " bytes; Retry continues from there");
    }
    auto digest = file_sha256_hex(side_);
    if (!digest) return fail(digest.error());
    if (*digest != ascii_lower(source_.sha256)) {
      std::error_code ignored;
      // The side file has its full size here, so if it stayed, each later call would skip the
      // fetching and fail the same check.
      fs::remove(side_, ignored);
      return fail("the downloaded model failed its checksum (got " + *digest +
                  "); Retry downloads it again");
    }
    std::error_code error;
    // Both names are in one folder, so the file appears under its final name in one step and never
    // half written.
    fs::rename(side_, final_, error);
    if (error) return fail("could not move the model into place: " + error.message());
    log_("[download] verified " + final_.string());
    return final_;
  }

  const ModelSource& source_;
  const HttpOptions& http_;
  std::function<void(std::string_view)> log_;
  const ProgressCallback& progress_;
  const fs::path folder_;
  const fs::path final_;
  const fs::path side_;
  const std::string total_text_;
  std::uint64_t have_ = 0;
  bool ask_whole_file_ = false;
  bool restarted_ = false;
};

}  // namespace

bool names_a_digest(const ModelSource& source) {
  const std::string& digest = source.sha256;
  const bool hexadecimal =
      digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  return hexadecimal && digest.find_first_not_of('0') != std::string::npos;
}

// With `range_size` 8 and `total` 20 the ranges are 0-7, 8-15 and 16-19: at 16 only 3 bytes follow
// the first, within the span of 7, so the last byte is used. Comparing what remains keeps `have +
// span` from overflowing. A `range_size` of 0 acts as 1. Callers must keep `have` below `total`,
// or `first` can pass `last`.
ByteRange next_range(std::uint64_t have, std::uint64_t range_size, std::uint64_t total) {
  const std::uint64_t last_byte = total == 0 ? 0 : total - 1;
  const std::uint64_t span = std::max<std::uint64_t>(range_size, 1) - 1;
  const std::uint64_t remaining = last_byte - std::min(have, last_byte);
  return ByteRange{have, remaining <= span ? last_byte : have + span};
}

Result<std::filesystem::path> download_model(const std::filesystem::path& folder,
                                             const ProgressCallback& progress,
                                             const DownloadRequest& request) {
  return Download(folder, progress, request).run();
}

}  // namespace wordwhirl
