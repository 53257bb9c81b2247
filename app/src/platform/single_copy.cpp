/*
 * Decides between the first and the later role by trying a non-blocking lock on a file named after
 * a hash of the key. The winner keeps the lock descriptor in SingleCopy and starts a thread that
 * polls a socket and a wake pipe together; the loser keeps trying to connect to that socket and
 * sends one short message. The lock must be held before the socket file is replaced and given up
 * only after it is removed, because the lock alone decides whose socket file it is. Failures come
 * back as text in CopyClaim::problem.
 */
#include "platform/single_copy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

namespace wordwhirl::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kKnock[] = "show\n";
constexpr std::chrono::milliseconds kKnockPatience{3000};
constexpr int kReadLimitMs = 1000;

std::string os_error() { return std::strerror(errno); }

// 64-bit FNV-1a: the same key gives the same name in every build.
std::string key_name(std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : key) {
    // The cast keeps bytes above 0x7F from being sign-extended, which would change the hash where
    // char is signed.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  // The name needs 27 bytes: 10 for the prefix, 16 hex digits and the closing zero.
  char text[40];
  std::snprintf(text, sizeof text, "wordwhirl-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// A folder only this user may enter.
bool is_private_folder(const fs::path& folder) {
  struct stat facts {};
  // lstat does not follow a symbolic link, so a link in the folder's place is refused. A mode such
  // as 0750 is refused too, since 0750 & 077 leaves 050.
  return ::lstat(folder.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) &&
         facts.st_uid == ::getuid() && (facts.st_mode & 077) == 0;
}

std::optional<fs::path> runtime_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    const fs::path folder(runtime);
    if (folder.is_absolute() && is_private_folder(folder)) return folder;
  }
  std::error_code error;
  const fs::path folder =
      fs::temp_directory_path(error) / ("wordwhirl-" + std::to_string(::getuid()));
  if (error) return std::nullopt;
  ::mkdir(folder.c_str(), 0700);
  // The result of mkdir is not needed: the folder may exist from an earlier run, and this check
  // decides in either case.
  if (!is_private_folder(folder)) return std::nullopt;
  return folder;
}

int unix_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool address_of(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The path must leave room for its closing zero: with the 108 bytes of sun_path on Linux, 107 is
  // the longest that fits.
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return true;
}

// Whether the peer on `fd` runs as this user and says the knock.
bool is_knock(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
    return false;
  std::string heard;
  char buffer[sizeof kKnock];
  // A stream may deliver the knock in pieces. The message has 5 bytes without its zero, so after
  // "sh" the next read asks for at most 3.
  while (heard.size() < sizeof kKnock - 1) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, kReadLimitMs) <= 0) return false;
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1 - heard.size());
    if (got <= 0) return false;
    heard.append(buffer, static_cast<std::size_t>(got));
  }
  return heard == kKnock;
}

// Tells the running copy that another start happened; why not, if not.
std::optional<std::string> knock(const fs::path& socket_path) {
  sockaddr_un address{};
  if (!address_of(socket_path, address))
    return "the path " + socket_path.string() + " is too long for a socket";
  const auto deadline = std::chrono::steady_clock::now() + kKnockPatience;
  for (;;) {
    // Each attempt opens its own socket, and both ways out of the attempt close it.
    const int fd = unix_socket();
    if (fd < 0) return os_error();
    // The running copy may not listen yet: it is starting too.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // MSG_NOSIGNAL makes a peer that has already hung up an error here; without it SIGPIPE could
      // end the process.
      const bool sent = ::send(fd, kKnock, sizeof kKnock - 1, MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(sizeof kKnock - 1);
      std::optional<std::string> problem;
      if (!sent) problem = os_error();
      ::close(fd);
      return problem;
    }
    // The text is built before close, which may overwrite errno.
    const std::string problem = "could not reach it at " + socket_path.string() + ": " + os_error();
    ::close(fd);
    // Checked after the attempt, so at least one connection is tried even if the time is already
    // up.
    if (std::chrono::steady_clock::now() >= deadline) return problem;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// What the listening thread shares with the claim.
struct Listener {
  int socket = -1;
  // serve polls the read end, wake[0]; the destructor of SingleCopy writes to wake[1] to end the
  // thread.
  int wake[2] = {-1, -1};
  std::function<void()> on_later_start;

  void serve() {
    for (;;) {
      pollfd watched[2] = {{socket, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is looked at before the socket, so a knock waiting at the same moment does
      // not delay the end.
      if (watched[1].revents != 0) return;
      const int peer = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      const bool knocked = is_knock(peer);
      ::close(peer);
      if (knocked && on_later_start) on_later_start();
    }
  }

  // Also cleans up a listener that listen gave up on halfway; descriptors never opened are still
  // -1 and are skipped.
  ~Listener() {
    for (int fd : {socket, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

class SingleCopy {
 public:
  SingleCopy(int lock, fs::path socket_path) : lock_(lock), socket_path_(std::move(socket_path)) {}
  SingleCopy(const SingleCopy&) = delete;
  SingleCopy& operator=(const SingleCopy&) = delete;

  // Without a listener only the lock is closed. Otherwise the thread is stopped first and the
  // socket file removed while the lock is still held, so it cannot be the file of a next copy.
  ~SingleCopy() {
    if (listener_) {
      const char stop = 0;
      (void)!::write(listener_->wake[1], &stop, 1);
      // The last holder may be the listening thread itself (a knock that
      // outlived everything else): it then ends on its own.
      if (thread_.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself. Its lambda holds the listener too, so the descriptors stay
        // open until serve returns.
        thread_.detach();
      } else if (thread_.joinable()) {
        thread_.join();
      }
      ::unlink(socket_path_.c_str());
    }
    ::close(lock_);
  }

  // Listens at the socket path; the error says why not.
  std::optional<std::string> listen(std::function<void()> on_later_start) {
    auto listener = std::make_shared<Listener>();
    listener->on_later_start = std::move(on_later_start);
    sockaddr_un address{};
    if (!address_of(socket_path_, address))
      return "the path " + socket_path_.string() + " is too long for a socket";
    listener->socket = unix_socket();
    if (listener->socket < 0 || ::pipe2(listener->wake, O_CLOEXEC) != 0) return os_error();
    ::unlink(socket_path_.c_str());  // a killed copy's
    // bind fails on a path that exists, hence the removal just before it.
    if (::bind(listener->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0 ||
        ::listen(listener->socket, 4) != 0) {
      return "could not listen at " + socket_path_.string() + ": " + os_error();
    }
    // Set only once listening works, so after a failure the destructor has no thread to stop and
    // no socket file to remove.
    listener_ = listener;
    thread_ = std::thread([listener] { listener->serve(); });
    return std::nullopt;
  }

 private:
  int lock_;
  fs::path socket_path_;
  std::shared_ptr<Listener> listener_;
  std::thread thread_;
};

CopyClaim claim_single_copy(std::string_view key, std::function<void()> on_later_start) {
  CopyClaim claim;
  const auto folder = runtime_folder();
  if (!folder) {
    claim.problem = "no private runtime folder for the single-copy lock";
    return claim;
  }
  const std::string name = key_name(key);
  const fs::path lock_path = *folder / (name + ".lock");
  // O_CLOEXEC matters for the claim: a program started from here would otherwise inherit the
  // descriptor and keep the lock after this process ends.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    claim.problem = "could not open " + lock_path.string() + ": " + os_error();
    return claim;
  }
  const fs::path socket_path = *folder / (name + ".sock");
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock);
    // EWOULDBLOCK means that another copy holds the lock. Any other error leaves the role at First
    // with held null.
    if (error != EWOULDBLOCK) {
      claim.problem = "could not lock " + lock_path.string() + ": " + std::strerror(error);
      return claim;
    }
    claim.role = CopyClaim::Role::Later;
    claim.problem = knock(socket_path).value_or("");
    return claim;
  }
  claim.held = std::make_shared<SingleCopy>(lock, socket_path);
  // If listening fails, held stays set and the key remains claimed, but later starts cannot get
  // their knock through.
  if (auto problem = claim.held->listen(std::move(on_later_start))) claim.problem = *problem;
  return claim;
}

}  // namespace wordwhirl::platform
