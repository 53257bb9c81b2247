/*
 * Appends dictation records to a file of one JSON object per line, cuts the file back when it
 * grows too long, and reads it again. An append goes through append_line and then trim_history,
 * which replaces the whole file with its newest lines. Readers split raw bytes with
 * history_kept_lines and parse each line on its own, so a damaged line costs only itself.
 * Appending takes no lock here: the caller holds history_lock first and a HistoryFileLock second,
 * because a record added between a trim's read and its replacement of the file would be lost.
 */
#include "hub/history_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "config/atomic_write.h"
#include "config/settings_store.h"

namespace wordwhirl {
namespace {

constexpr std::uint64_t kDefaultHistoryMax = 200;
// With a limit of 200 the file may reach 250 lines; the 251st triggers the cut back to 200, so a
// full rewrite comes once in 51 appends instead of at each one.
constexpr std::uint64_t kTrimSlack = 50;

std::string system_error(int error) { return std::strerror(error); }

// An empty line never enters the loop and counts as blank.
bool is_blank(std::string_view line) {
  for (char32_t code_point : utf8_decode(line)) {
    if (!is_unicode_space(code_point)) return false;
  }
  return true;
}

// Writes all of `bytes` to the descriptor; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the bytes, so the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Whether the open file is not empty and its last byte is not a line end.
bool lacks_final_newline(int fd) {
  // An empty file, or one whose size or last byte cannot be read, gives false, and the record is
  // then added without a leading line end.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
}

Outcome append_line(const std::filesystem::path& path, const std::string& line) {
  // Opened for reading too, because lacks_final_newline reads the last byte through this
  // descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("history open: " + system_error(errno));
  // A record that was cut off midway has no line end; without this one the new record would join
  // it and both would be unreadable.
  std::string record = lacks_final_newline(fd) ? "\n" : "";
  record += line;
  record += '\n';
  const bool written = write_all(fd, record);
  // Kept before close, which may overwrite errno.
  const int write_error = errno;
  // close can report a write error that write itself did not, so its failure counts as a failed
  // append.
  const bool closed = ::close(fd) == 0;
  if (!written) return fail("history write: " + system_error(write_error));
  if (!closed) return fail("history write: " + system_error(errno));
  return success();
}

Outcome trim_history(const std::filesystem::path& path, std::uint64_t history_max) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail("history read: " + bytes.error());
  const auto lines = history_kept_lines(*bytes);
  if (lines.size() <= history_max + kTrimSlack) return success();
  std::string kept;
  // Keeps the tail, which is the newest part: 251 lines with a limit of 200 start at index 51.
  for (std::size_t i = lines.size() - history_max; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept += '\n';
  }
  // A limit of 0 keeps no line; the file then holds a single line end, which readers skip as
  // blank.
  if (kept.empty()) kept = "\n";
  if (auto saved = write_json_atomic(path, kept); !saved)
    return fail("history trim: " + saved.error());
  return success();
}

}  // namespace

Guarded<char>& history_lock() {
  static Guarded<char> lock;
  return lock;
}

HistoryFileLock::HistoryFileLock(const std::filesystem::path& history_file) {
  const auto lock_file = history_file.parent_path() / "history.lock";
  std::error_code ignored;
  // open creates the lock file but not its folder, so the folder comes first.
  if (history_file.has_parent_path())
    std::filesystem::create_directories(history_file.parent_path(), ignored);
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  // A signal can interrupt the wait, which is then taken up again.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

HistoryFileLock::~HistoryFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

std::filesystem::path history_path(const std::filesystem::path& settings_path) {
  return settings_path.parent_path() / "history.jsonl";
}

std::filesystem::path current_history_path() { return history_path(config_path()); }

std::uint64_t history_max_of(const Json& settings) {
  auto value = settings.find("history_max");
  if (value == settings.end() || !json_is_whole_number(*value)) return kDefaultHistoryMax;
  return value->get<std::uint64_t>();
}

std::optional<std::uint64_t> current_history_max() {
  auto loaded = config_load(config_path());
  if (!loaded) return std::nullopt;
  return history_max_of(config_merge(*loaded));
}

std::string history_entry_line(const HistoryEntry& entry) {
  Json object = Json::object();
  object["ts"] = entry.ts;
  object["mode"] = "dictate";
  object["text"] = entry.text;
  object["ms"] = entry.ms;
  return json_compact(object);
}

// A failure does not always mean that the record is missing: when only the trim fails, the line
// has already been appended.
Outcome append_history_entry(const std::filesystem::path& path, const HistoryEntry& entry,
                             std::optional<std::uint64_t> history_max) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto appended = append_line(path, history_entry_line(entry)); !appended) return appended;
  if (!history_max) return success();
  return trim_history(path, *history_max);
}

// The views point into `bytes`, so the caller must keep that buffer alive and unchanged while
// using them. "a\r\n\nb" gives "a" and "b".
std::vector<std::string_view> history_kept_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // The last line may lack its LF; then everything left is consumed and the loop ends.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) lines.push_back(line);
  }
  return lines;
}

std::optional<Json> history_line_object(std::string_view line) {
  if (!utf8_valid(line)) return std::nullopt;
  const std::string trimmed = trim_unicode_space(line);
  if (trimmed.empty()) return std::nullopt;
  auto value = json_parse(trimmed);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::vector<Json> read_history_rows(const std::filesystem::path& path) {
  std::vector<Json> rows;
  auto bytes = read_file_bytes(path);
  if (!bytes) return rows;
  for (auto line : history_kept_lines(*bytes)) {
    if (auto row = history_line_object(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<Json> read_newest_history_rows(std::string_view bytes, std::size_t limit) {
  std::vector<Json> rows;
  const auto lines = history_kept_lines(bytes);
  // The limit counts objects, not lines: with a limit of 2 and a broken newest line, the second
  // and third newest are returned. Older lines are not parsed once the limit is reached.
  for (auto line = lines.rbegin(); line != lines.rend() && rows.size() < limit; ++line) {
    if (auto row = history_line_object(*line)) rows.push_back(std::move(*row));
  }
  return rows;
}

// A missing key or a value of another type leaves its field empty, so callers need no check of
// their own.
HistoryRowFields history_row_fields(const Json& row) {
  HistoryRowFields fields;
  if (auto ts = row.find("ts"); ts != row.end() && ts->is_string())
    fields.ts = ts->get<std::string>();
  if (auto text = row.find("text"); text != row.end() && text->is_string()) {
    fields.text = text->get<std::string>();
  }
  return fields;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;  // a folder in the file's place: "Is a directory"
      ::close(fd);
      return fail(system_error(error));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace wordwhirl
