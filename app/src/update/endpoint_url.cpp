/*
 * Extracts the scheme of an absolute URL with libcurl's parser, and fills named placeholders into
 * endpoint URLs by plain text replacement. The two jobs share no state. Values are inserted as
 * given, without percent-encoding.
 */
#include "update/endpoint_url.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "base/ascii.h"

namespace wordwhirl {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that contains the placeholder itself
  // cannot cause an endless loop.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void replace_placeholder(std::string& url, std::string_view name, std::string_view value) {
  const std::string bare(name);
  replace_all(url, "{{" + bare + "}}", value);
  // Both hex cases are tried as whole spellings; a mix such as "%7B%7b" is left alone.
  replace_all(url, "%7B%7B" + bare + "%7D%7D", value);
  replace_all(url, "%7b%7b" + bare + "%7d%7d", value);
}

}  // namespace

Result<std::string> absolute_url_scheme(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return fail("out of memory");
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  // Any scheme parses: refusing the ones the updater does not fetch is the updater's.
  if (const CURLUcode code =
          curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  char* scheme = nullptr;
  if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
      code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  // Copied before curl_free releases libcurl's own string.
  std::string lower = ascii_lower(scheme);
  curl_free(scheme);
  return lower;
}

std::string fill_endpoint_placeholders(std::string url, const EndpointValues& values) {
  replace_placeholder(url, "current_version", values.current_version);
  replace_placeholder(url, "target", values.target);
  replace_placeholder(url, "arch", values.arch);
  replace_placeholder(url, "bundle_type", values.bundle_type);
  return url;
}

}  // namespace wordwhirl
