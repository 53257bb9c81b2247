#pragma once
// What a page command's body gives back: compact JSON text, or the
// sentence the page's call is rejected with.

#include <string>

#include "config/json.h"
#include "platform/result.h"

namespace wordwhirl {

using CommandAnswer = Result<std::string>;

inline CommandAnswer answer_json(const Json& value) { return json_compact(value); }
inline CommandAnswer answer_null() { return std::string("null"); }

}  // namespace wordwhirl
