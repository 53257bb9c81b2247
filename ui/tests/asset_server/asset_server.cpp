// Serves the embedded pages over HTTP for the browser tests, from the same
// bytes the program carries. Listens on 127.0.0.1 on a free port, prints
// "listening on http://127.0.0.1:<port>/" on one line and answers GET requests
// until it is stopped. Only table lookups are answered; nothing is read from
// disk. The query string is not part of the looked-up path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "embedded_assets.h"

namespace {

constexpr std::size_t kMaxRequestHead = 16384;

std::string read_request_head(int client) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    const ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// The path of "GET <target> HTTP/1.1", without its query; empty when malformed.
std::string_view request_path(std::string_view head) {
  if (!head.starts_with("GET ")) return {};
  const auto target_end = head.find(' ', 4);
  if (target_end == std::string_view::npos) return {};
  auto target = head.substr(4, target_end - 4);
  const auto query = target.find_first_of("?#");
  return query == std::string_view::npos ? target : target.substr(0, query);
}

void send_all(int client, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(client, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void answer(int client, int status, std::string_view reason, std::string_view type, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  head += "Content-Type: " + std::string(type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  send_all(client, head);
  send_all(client, body);
}

void serve_one(int client) {
  const std::string head = read_request_head(client);
  const auto path = request_path(head);
  if (path.empty()) {
    answer(client, 400, "Bad Request", "text/plain", "bad request\n");
    return;
  }
  const auto lookup = wordwhirl::ui::find_asset(path);
  switch (lookup.outcome) {
    case wordwhirl::ui::AssetLookup::Outcome::found:
      answer(client, 200, "OK", lookup.content_type,
             std::string_view(reinterpret_cast<const char*>(lookup.bytes.data()), lookup.bytes.size()));
      return;
    case wordwhirl::ui::AssetLookup::Outcome::corrupt:
      std::fprintf(stderr, "asset_server: %s\n", lookup.error.c_str());
      answer(client, 500, "Internal Server Error", "text/plain", lookup.error);
      return;
    case wordwhirl::ui::AssetLookup::Outcome::missing:
      answer(client, 404, "Not Found", "text/plain", "not found\n");
      return;
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    std::perror("asset_server: socket");
    return 1;
  }
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("asset_server: bind");
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%u/\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    serve_one(client);
    close(client);
  }
}
