/*
 * Takes connections from a listening socket on a thread of its own, parses each request head,
 * records the request and turns the script's reply into bytes. The constructor listens and sets up
 * TLS before it starts that thread, so a client may connect as soon as the server object exists.
 * The recorded requests are shared with the test under a mutex. The script runs on the server
 * thread outside that lock, so state it shares with the test needs its own protection and must
 * outlive the server. The destructor joins the thread before it frees what the thread uses.
 */
#pragma once
// An HTTP or HTTPS server on 127.0.0.1 inside the test process, answering
// each request with what the test's script says. HTTPS uses a throw-away
// self-signed certificate for 127.0.0.1, made when the server starts and
// written to a file the client can trust. One connection at a time; every
// answer closes its connection. After kMaxRequests requests the server
// answers 500 to everything, so no client loop runs on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace wordwhirl::testing {

// Holds the head only; a request body is not kept.
struct HttpRequest {
  std::string method;
  std::string target;
  // When a name occurs twice the later value wins. Leading spaces of a value are removed.
  std::map<std::string, std::string> headers;  // names in lower case
  // The inclusive byte range of a "Range: bytes=a-b" header.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
};

// A default reply is a 200 with an empty body. The order of status, headers and body matters,
// since replies are built as HttpReply{206, {}, text}.
struct HttpReply {
  int status = 200;
  // Written as given, in this order. Content-Length and Connection are added by the server and do
  // not belong here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection after this many body bytes, although
  // Content-Length announced the whole body.
  std::optional<std::size_t> drop_after;
  // Send nothing; wait until the client gives up (at most 10 s).
  bool stall = false;
  // Without Content-Length the body ends where the connection closes.
  bool announce_length = true;
};

using HttpScript = std::function<HttpReply(const HttpRequest& request, std::size_t index)>;

// Serves `file`, honouring a range with 206 and its Content-Range.
inline HttpReply serve_range_of(const std::string& file, const HttpRequest& request) {
  // Also the answer to an open-ended range such as "bytes=5-", which the parser leaves unset
  // because it needs both numbers.
  if (!request.range) return HttpReply{200, {}, file};
  const auto [first, wanted_last] = *request.range;
  // This also catches an empty file, for which size() - 1 below would wrap around.
  if (first >= file.size()) return HttpReply{416, {}, ""};
  // A range may reach past the end and is then cut. For 10 bytes and the range 4-99, last is 9,
  // the body has 9 - 4 + 1 = 6 bytes and the header says "bytes 4-9/10".
  const std::uint64_t last = std::min<std::uint64_t>(wanted_last, file.size() - 1);
  HttpReply reply{206, {}, file.substr(first, last - first + 1)};
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(file.size()));
  return reply;
}

// A port on 127.0.0.1 that nothing listens on.
inline std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind() lets the system pick a free one, which getsockname() then reads
  // back. The socket never listens, so connecting to that port is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace detail {

// A self-signed certificate for IP 127.0.0.1 with its key.
struct TestCertificate {
  // Both are owned and freed by the destructor, which is why copying is deleted: a copy would free
  // them twice.
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;

  TestCertificate() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    certificate = X509_new();
    if (key == nullptr || certificate == nullptr)
      throw std::runtime_error("test certificate: no key");
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until an hour from now, in seconds. A server kept for longer than
    // that would fail the client's check.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    // This points into the certificate, so the entry added next changes the subject in place. The
    // issuer is copied from it and must therefore be set afterwards; equal names are what a
    // self-signed certificate needs.
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    // Clients check the address in an https URL against an IP entry here, so a DNS entry would not
    // match 127.0.0.1.
    add_extension(NID_subject_alt_name, "IP:127.0.0.1");
    // Marks the certificate as an authority, so that a client can use this same certificate as its
    // trust root.
    add_extension(NID_basic_constraints, "critical,CA:TRUE");
    // Signing comes last because the signature covers all fields and extensions; a later change
    // would make it invalid.
    if (X509_sign(certificate, key, EVP_sha256()) == 0)
      throw std::runtime_error("test certificate: not signed");
  }
  ~TestCertificate() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  void add_extension(int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is given as both issuer and subject, as it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("test certificate: bad extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed. The -1 appends
    // it at the end.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }

  // Writes only the certificate, which is all a client needs to trust the server; the key stays in
  // memory.
  void write_pem(const std::filesystem::path& path) const {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("test certificate: cannot write " + path.string());
    PEM_write_X509(out, certificate);
    std::fclose(out);
  }
};

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes over the descriptor and closes it in the destructor, even after a failed handshake. A
  // null tls means a plain connection.
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    // Five seconds for each receive and send, set before the handshake so that it is covered too.
    // Otherwise a silent client would block the only server thread.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      failed_ = true;
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);  // no close_notify: a dropped TLS stream stays dropped
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Has to be asked before reading: after a failed handshake ssl_ is null, and the other methods
  // would treat the socket as plain.
  bool failed() const { return failed_; }

  // The request head, up to its blank line; empty when none came.
  std::string read_head() {
    std::string head;
    char buffer[4096];
    // The blank line can arrive split over two reads, so the whole head is searched each time.
    // Reading also stops once 65536 bytes are reached.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int got = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                           : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
      // A closed connection, an error and a timeout all end here. A partial head is thrown away,
      // so the caller only has to check for an empty one.
      if (got <= 0) return {};
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, so the loop goes on with the rest. On a plain
      // socket MSG_NOSIGNAL turns a vanished client into an error return instead of a signal that
      // would end the test process.
      const int sent =
          ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
               : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Ends a whole answer: TLS says so with close_notify, so that a body
  // without Content-Length is known to be complete.
  void finish() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

  // Waits until the client closes its side, at most 10 s.
  void wait_for_client_to_leave() {
    // A closing client makes the socket readable, which ends the wait.
    pollfd watch{fd_, POLLIN, 0};
    ::poll(&watch, 1, 10000);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

inline HttpRequest parse_request(const std::string& head) {
  HttpRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string first_line = head.substr(0, line_end);
  const auto space = first_line.find(' ');
  // For "GET /a HTTP/1.1" the spaces stand at 3 and 6, so the target starts at 4 and has 6 - 3 - 1
  // = 2 characters.
  const auto second_space = first_line.find(' ', space + 1);
  request.method = first_line.substr(0, space);
  request.target = first_line.substr(space + 1, second_space - space - 1);
  std::size_t start = line_end + 2;
  while (start < head.size()) {
    line_end = head.find("\r\n", start);
    // An empty line ends the headers; whatever was read beyond it is ignored.
    if (line_end == std::string::npos || line_end == start) break;
    const std::string line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[wordwhirl::ascii_lower(line.substr(0, colon))] = value;
    }
    start = line_end + 2;
  }
  auto range = request.headers.find("range");
  unsigned long long first = 0, last = 0;
  // Both numbers must be there. "bytes=5-" yields only one, and the range stays unset.
  if (range != request.headers.end() &&
      std::sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last) == 2) {
    request.range = std::make_pair(std::uint64_t{first}, std::uint64_t{last});
  }
  return request;
}

inline const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      // Other codes, such as the 500 after kMaxRequests, get a neutral word, since clients go by
      // the number.
      return "Status";
  }
}

}  // namespace detail

class LoopbackServer {
 public:
  enum class Scheme { Http, Https };
  static constexpr std::size_t kMaxRequests = 400;

  LoopbackServer(Scheme scheme, HttpScript script) : scheme_(scheme), script_(std::move(script)) {
    ::setenv("no_proxy", "127.0.0.1", 1);  // the system proxy settings must not route our loopback
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 again, so servers in parallel test runs do not collide; url() uses the port the
    // system chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("loopback server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Must come before the thread starts, as the thread reads tls_ without a lock.
    if (scheme_ == Scheme::Https) start_tls();
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    // An idle thread sees this within about 50 ms. A connection being answered is finished first,
    // so a stalled reply can delay the join by up to 10 s while its client stays connected.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
    // Takes the error instead of letting remove_all throw out of the destructor.
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The path follows the port directly, so it has to begin with a slash.
  std::string url(std::string_view path) const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The certificate to trust (HTTPS only).
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Returns a copy, which stays valid while the server thread adds more. Stalled requests and
  // those beyond the limit are included.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void start_tls() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "wordwhirl-tls-XXXXXX").string();
    // mkdtemp writes the final name into the pattern, which therefore has to be a modifiable
    // string.
    folder_ = ::mkdtemp(pattern.data());
    ca_file_ = folder_ / "loopback-ca.pem";
    // May go out of scope at the end of this function: the TLS context holds its own references to
    // the certificate and key.
    detail::TestCertificate certificate;
    certificate.write_pem(ca_file_);
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate(tls_, certificate.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(tls_, certificate.key) != 1) {
      throw std::runtime_error("loopback server: TLS set-up failed");
    }
  }

  void serve() {
    while (!stopping_) {
      pollfd watch{listener_, POLLIN, 0};
      // The short timeout is what lets the loop look at stopping_ when no client comes.
      if (::poll(&watch, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) answer(fd);
    }
  }

  void answer(int fd) {
    // Owns the descriptor from here on, so each early return below also closes the connection.
    detail::Connection connection(fd, tls_);
    if (connection.failed()) return;
    const std::string head = connection.read_head();
    if (head.empty()) return;
    const HttpRequest request = detail::parse_request(head);
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      // The index is the request's position in the record, from 0. The lock ends before the script
      // is called, so a script may itself call requests().
      index = requests_.size();
      requests_.push_back(request);
    }
    // Requests 0 to 399 reach the script; from index 400 on it is no longer asked.
    const HttpReply reply = index < kMaxRequests ? script_(request, index) : HttpReply{500, {}, ""};
    if (reply.stall) {
      connection.wait_for_client_to_leave();
      return;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + detail::reason_of(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (reply.announce_length)
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // A drop_after beyond the body sends all of it. With a 10-byte body and drop_after 4, the head
    // announces 10 bytes but only 4 follow.
    const std::size_t body_bytes =
        std::min(reply.body.size(), reply.drop_after.value_or(reply.body.size()));
    out.append(reply.body, 0, body_bytes);
    // A dropped reply skips finish(), so a TLS client sees the stream break off instead of ending
    // properly.
    if (connection.send_all(out) && !reply.drop_after) connection.finish();
  }

  Scheme scheme_;
  HttpScript script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  // Stays null for plain HTTP, which tells Connection to skip TLS.
  SSL_CTX* tls_ = nullptr;
  std::atomic<bool> stopping_{false};
  // Guards requests_, which the server thread fills while the test reads it; mutable because
  // requests() is const.
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace wordwhirl::testing
