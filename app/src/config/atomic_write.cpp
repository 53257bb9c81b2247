#include "config/atomic_write.h"

#include <fcntl.h>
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

// Creates a temporary file that did not exist before: `base` with six
// random letters or digits appended. The descriptor, or -1 with errno set.
int create_unique(const std::filesystem::path& base, std::filesystem::path& created) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Drawn from the system's source each time: a forked child must not
  // repeat its parent's names.
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base.string() + ".";
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    // Mode 0666 as any new file: the umask decides, as it did for the target.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      created = name;
      return fd;
    }
  }
  return -1;
}

int write_and_sync(int fd, std::string_view bytes) {
  int error = write_all(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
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
  int error = write_and_sync(fd, bytes);
  if (error == 0 && std::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error == 0) return success();
  ::unlink(temp.c_str());
  return fail("could not save " + target.string() + ": " + system_error_text(error));
}

}  // namespace wordwhirl
