#pragma once
// The JSON value of the application, with the few operations the library's
// own do not match: equality by number form and regardless of key order,
// writing that never throws, and parsing whose failures are values.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace wordwhirl {

// Objects keep their entries in insertion order.
using Json = nlohmann::ordered_json;

// The classes a setting's value must keep: boolean, number, string, array,
// object (and null, which matches no setting).
enum class JsonKind { Null, Boolean, Number, String, Array, Object };
JsonKind json_kind(const Json& value);

// Equal values: numbers of the same form (integer or fraction) and value, so
// 8 and 8.0 differ; objects with the same keys and equal values in any
// order; arrays element by element.
bool json_equal(const Json& a, const Json& b);

// Compact JSON text with the library's standard escapes; non-ASCII text is
// written as it is, and invalid UTF-8 is replaced, never thrown.
std::string json_compact(const Json& value);

// Parses one JSON text; the error is the parser's description (naming line
// and column where it can, quoting at most a short excerpt of the text),
// also for numbers out of range and for arrays and objects nested deeper
// than 256 levels.
Result<Json> json_parse(std::string_view text);

// A whole number that is not negative and fits 64 bits: an unsigned
// integer as read, or an integer given in code that is not negative.
bool json_is_whole_number(const Json& value);

}  // namespace wordwhirl
