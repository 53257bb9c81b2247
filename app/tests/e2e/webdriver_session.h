#pragma once
// A WebDriver session over loopback HTTP (libcurl): WebKitWebDriver started
// against the program's inspector port, one session on the program's main
// window, and the few commands the page tests use.

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../loopback_http_server.h"
#include "program_run.h"
#include "update/base64.h"

namespace e2e_test {

// One command's outcome: the answer's "value", or why it failed.
struct DriverAnswer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

// Sends one WebDriver command to 127.0.0.1:`port`.
inline DriverAnswer driver_command(int port, const std::string& method, const std::string& path,
                                   const nlohmann::json& body = nullptr) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {false, nullptr, "curl_easy_init failed"};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  const std::string sent = body.is_null() ? std::string() : body.dump();
  std::string received;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  if (method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char* data, size_t size, size_t count, void* sink) -> size_t {
        static_cast<std::string*>(sink)->append(data, size * count);
        return size * count;
      });
  const CURLcode code = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (code != CURLE_OK)
    return {false, nullptr, method + " " + path + ": " + curl_easy_strerror(code)};
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  const auto answer = nlohmann::json::parse(received, nullptr, false);
  if (!answer.is_object() || !answer.contains("value")) {
    return {false, nullptr, method + " " + path + ": not a WebDriver answer: " + received};
  }
  if (status != 200)
    return {false, answer["value"], method + " " + path + ": " + answer["value"].dump()};
  return {true, answer["value"], ""};
}

// WebKitWebDriver on its own loopback port, driving the program whose
// inspector listens on `target_port`, and one session on its main window.
class WebDriverSession {
 public:
  WebDriverSession(int target_port, const fs::path& log_path)
      : port_(wordwhirl::testing::closed_loopback_port()),
        driver_({"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1",
                 "--target=127.0.0.1:" + std::to_string(target_port)},
                log_path, {}) {}
  ~WebDriverSession() {
    if (!id_.empty()) driver_command(port_, "DELETE", "/session/" + id_);
  }
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Opens the session, retrying while the driver or the program's inspector
  // is still starting; empty on success, else the last refusal.
  std::string open(std::chrono::milliseconds limit) {
    if (!driver_.started())
      return "cannot start WebKitWebDriver (Debian package webkit2gtk-driver)";
    const nlohmann::json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", nlohmann::json::object()}}}}}};
    std::string refusal = "no answer";
    wait_until(limit, [&] {
      if (!driver_.running()) return true;
      DriverAnswer answer = driver_command(port_, "POST", "/session", capabilities);
      if (answer.ok) {
        id_ = answer.value.value("sessionId", "");
        capabilities_ = answer.value.value("capabilities", nlohmann::json::object());
      }
      refusal = answer.ok ? "" : answer.error;
      return !id_.empty();
    });
    if (!driver_.running()) return "WebKitWebDriver ended: " + driver_.log();
    return id_.empty() ? refusal : "";
  }

  // What the browser said of itself when the session opened.
  const nlohmann::json& capabilities() const { return capabilities_; }

  // A command of this session ("/url", "/execute/sync", ...).
  DriverAnswer command(const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr) {
    return driver_command(port_, method, "/session/" + id_ + path, body);
  }

  // Runs `body` as a function's body in the page with `args`; its result.
  DriverAnswer script(const std::string& body,
                      const nlohmann::json& args = nlohmann::json::array()) {
    return command("POST", "/execute/sync", {{"script", body}, {"args", args}});
  }

  // Polls `body` until it returns true; false after `limit`.
  bool wait_for(const std::string& body, std::chrono::milliseconds limit = 15s,
                const nlohmann::json& args = nlohmann::json::array()) {
    return wait_until(limit, [&] {
      DriverAnswer answer = script(body, args);
      return answer.ok && answer.value == true;
    });
  }

  // The first element matching `value` by the locator `strategy` ("css
  // selector", "xpath").
  DriverAnswer find(const std::string& strategy, const std::string& value) {
    return command("POST", "/element", {{"using", strategy}, {"value", value}});
  }

  // Clicks an element that `find` answered with.
  DriverAnswer click_element(const nlohmann::json& element) {
    return command("POST", "/element/" + element.value(kElementKey, "") + "/click",
                   nlohmann::json::object());
  }

  // Clicks the first element matching the CSS `selector`.
  DriverAnswer click(const std::string& selector) {
    DriverAnswer found = find("css selector", selector);
    return found.ok ? click_element(found.value) : found;
  }

  // Clicks the first button whose text is `text`.
  DriverAnswer click_button(const std::string& text) {
    DriverAnswer found = find("xpath", "//button[normalize-space()='" + text + "']");
    return found.ok ? click_element(found.value) : found;
  }

  // Presses and releases one key: a character, or a WebDriver key code
  // such as "\xEE\x80\x8C" (Escape, U+E00C).
  DriverAnswer press(const std::string& key) {
    const nlohmann::json actions = {
        {"actions",
         {{{"type", "key"},
           {"id", "keyboard"},
           {"actions",
            {{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}}}}}}};
    DriverAnswer answer = command("POST", "/actions", actions);
    command("DELETE", "/actions");
    return answer;
  }

  // Writes a PNG of the window's page to `path` once the page has painted
  // its latest changes (two animation frames, or 2 s when frames do not
  // come); empty on success.
  std::string screenshot(const fs::path& path) {
    DriverAnswer painted = command("POST", "/execute/async",
                                   {{"script", R"(
      const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
      setTimeout(() => done(false), 2000);
    )"},
                                    {"args", nlohmann::json::array()}});
    if (!painted.ok) return "the page did not answer: " + painted.error;
    DriverAnswer answer = command("GET", "/screenshot");
    if (!answer.ok || !answer.value.is_string()) return "no screenshot: " + answer.error;
    std::optional<std::string> png = wordwhirl::base64_decode(answer.value.get<std::string>());
    if (!png) return "the screenshot is not base64";
    fs::create_directories(path.parent_path());
    write_file(path, *png);
    return "";
  }

 private:
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  int port_;
  ProgramRun driver_;
  std::string id_;
  nlohmann::json capabilities_ = nlohmann::json::object();
};

}  // namespace e2e_test
