#include "config/atomic_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace wordwhirl {
namespace {

// One lock per target, so that two writers never share a temporary file.
std::mutex& lock_for(const std::filesystem::path& target) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(target, ignored);
  std::string key = (absolute.empty() ? target : absolute).lexically_normal().string();
  std::lock_guard lock(registry_mutex);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string system_error_text(int error) { return std::strerror(error); }

// 0, or the errno of the step that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kUniqueLetters = 6;

// Whether `fd` is still the file at `path` (a cleaner may have removed it).
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Creates a temporary file that did not exist before, `base` with six
// random letters or digits appended, and holds its lock. The descriptor,
// or -1 with errno set.
int create_unique(const std::filesystem::path& base, std::filesystem::path& created) {
  // Drawn from the system's source each time: a forked child must not
  // repeat its parent's names.
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base.string() + ".";
    for (std::size_t i = 0; i < kUniqueLetters; ++i) name += kLetters[pick(random)];
    // Mode 0666 as any new file: the umask decides, as it did for the target.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    // Between the creation and the lock a cleaner may take the file for a
    // killed writer's and remove it: then another name is drawn.
    if (::flock(fd, LOCK_EX) == 0 && still_named(fd, name)) {
      created = name;
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// The lock is released with the descriptor, after the rename: until then
// the file is this writer's.
int write_sync_and_rename(int fd, std::string_view bytes, const std::filesystem::path& temp,
                          const std::filesystem::path& target) {
  int error = write_all(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// "config.json.tmp." followed by six letters or digits.
bool is_temp_name(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kUniqueLetters || !name.starts_with(prefix)) return false;
  const std::string_view letters(kLetters);
  return name.find_first_not_of(letters, prefix.size()) == std::string::npos;
}

// Removes `path` when no writer holds it.
bool remove_if_unheld(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool removed =
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path) && ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("json.tmp");
  return temp;
}

Outcome write_json_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::lock_guard lock(lock_for(target));
  std::filesystem::path temp;
  const int fd = create_unique(atomic_temp_path(target), temp);
  if (fd < 0) return fail("could not save " + target.string() + ": " + system_error_text(errno));
  const int error = write_sync_and_rename(fd, bytes, temp, target);
  if (error == 0) return success();
  return fail("could not save " + target.string() + ": " + system_error_text(error));
}

std::size_t remove_stale_temp_files(const std::filesystem::path& target) {
  const std::filesystem::path temp = atomic_temp_path(target);
  const std::string prefix = temp.filename().string() + ".";
  std::filesystem::path folder = temp.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code error;
  std::size_t removed = 0;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (is_temp_name(entry->path().filename().string(), prefix) &&
        remove_if_unheld(entry->path())) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace wordwhirl
