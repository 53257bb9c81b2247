/*
 * Sets up the WebKit context in which the app's pages load and answers their requests from memory.
 * create_web_context ties website storage to per-app folders and registers the page scheme with
 * its own copy of the asset lookup. Each request for that scheme then reaches serve_page, which
 * finishes it with either the asset's bytes or a short plain-text error.
 */
#include "platform/linux/web_context.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "platform/linux/page_scheme.h"

namespace wordwhirl::platform::gtk {
namespace {

// A relative or empty XDG value is passed over, as the XDG rules accept absolute paths only. With
// HOME=/home/ann the result is /home/ann/.local/share; without HOME it is /tmp/.local/share.
std::string data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.local/share";
}

std::string cache_home() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.cache";
}

// One refused character replaces the whole name, so "a/b" becomes "wordwhirl" and cannot add a
// folder level. "." and ".." pass the character test and need their own check, or the path would
// lead to the base folder or its parent.
std::string safe_folder_name(const std::string& identifier) {
  bool plain = !identifier.empty() && identifier != "." && identifier != "..";
  for (char c : identifier) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == '_';
    plain = plain && allowed;
  }
  return plain ? identifier : "wordwhirl";
}

// The content type goes in both places: WebKit's own for parsing, the header
// for scripts that read the response.
void set_content_type(WebKitURISchemeResponse* response, const char* type) {
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
}

// The body stays the same whatever the status, including the 500 sent after an exception. It is
// static, so the stream can point at it without a copy or a free function.
void finish_not_found(WebKitURISchemeRequest* request, int status, const char* reason) {
  static constexpr std::string_view kBody = "not found";
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kBody.data(), static_cast<gssize>(kBody.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(kBody.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  set_content_type(response, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_with_asset(WebKitURISchemeRequest* request, const std::string& path,
                       std::string bytes) {
  // The stream can be read after this function returns, so the bytes move to the heap and are
  // deleted with the last GBytes reference. The pointer is taken after the move because a short
  // string's characters lie inside the string object itself.
  auto* owned = new std::string(std::move(bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  set_content_type(response, std::string(content_type_for_path(path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto& lookup = *static_cast<AssetLookup*>(data);
  const char* address = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // An empty lookup is turned away here, since calling it would throw.
  if (address == nullptr || path == nullptr || !is_own_page_address(address) || !lookup) {
    finish_not_found(request, 404, "Not Found");
    return;
  }
  // Exceptions are turned into a 500 here because they must not unwind through WebKit's C
  // callback.
  try {
    std::optional<std::string> bytes = lookup(path);
    // Only a missing value means 404; an asset that exists but is empty is served with status 200
    // and length 0.
    if (!bytes) {
      finish_not_found(request, 404, "Not Found");
      return;
    }
    finish_with_asset(request, path, std::move(*bytes));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[wordwhirl] page %s could not be served: %s\n", path, error.what());
    finish_not_found(request, 500, "Internal Error");
  }
}

}  // namespace

std::string web_data_folder(const std::string& identifier) {
  return data_home() + "/" + safe_folder_name(identifier) + "/webview";
}

WebKitWebContext* create_web_context(const AppContext& context) {
  std::string data = web_data_folder(context.identifier);
  std::string cache = cache_home() + "/" + safe_folder_name(context.identifier) + "/webview";
  WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(storage);
  // The context holds its own reference to the storage manager, so this one can go.
  g_object_unref(storage);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  // Requests arrive after this function has returned, so the handler gets a heap copy of the
  // lookup, which WebKit releases through the callback below.
  webkit_web_context_register_uri_scheme(
      web, kPageScheme, serve_page, new AssetLookup(context.asset),
      [](gpointer lookup) { delete static_cast<AssetLookup*>(lookup); });
  return web;
}

}  // namespace wordwhirl::platform::gtk
