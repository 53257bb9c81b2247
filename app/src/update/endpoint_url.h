#pragma once
// Update endpoint URLs: parsing one as an absolute URL, and filling in the
// placeholders an endpoint may hold.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace wordwhirl {

// The scheme of the absolute URL `text`, in lower case, or the URL
// parser's description of why `text` is not one.
Result<std::string> absolute_url_scheme(std::string_view text);

struct EndpointValues {
  std::string current_version;
  std::string target;       // the operating system, "linux"
  std::string arch;         // the processor, such as "x86_64"
  std::string bundle_type;  // the installer kind; empty when unknown
};

// `url` with "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" replaced, also where they are percent-encoded
// ("%7B%7Btarget%7D%7D").
std::string fill_endpoint_placeholders(std::string url, const EndpointValues& values);

}  // namespace wordwhirl
