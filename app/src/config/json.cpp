#include "config/json.h"

#include <algorithm>

namespace wordwhirl {

JsonKind json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return JsonKind::Boolean;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return JsonKind::Number;
    case Json::value_t::string:
      return JsonKind::String;
    case Json::value_t::array:
      return JsonKind::Array;
    case Json::value_t::object:
      return JsonKind::Object;
    default:
      return JsonKind::Null;
  }
}

namespace {

bool numbers_equal(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() &&
           a.get<double>() == b.get<double>();
  }
  // Both integers: a negative one equals only a negative one of the same value.
  const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

bool objects_equal(const Json& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a.items()) {
    auto other = b.find(key);
    if (other == b.end() || !json_equal(value, *other)) return false;
  }
  return true;
}

bool arrays_equal(const Json& a, const Json& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), json_equal);
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  const JsonKind kind = json_kind(a);
  if (kind != json_kind(b)) return false;
  switch (kind) {
    case JsonKind::Null:
      return true;
    case JsonKind::Boolean:
      return a.get<bool>() == b.get<bool>();
    case JsonKind::Number:
      return numbers_equal(a, b);
    case JsonKind::String:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case JsonKind::Array:
      return arrays_equal(a, b);
    case JsonKind::Object:
      return objects_equal(a, b);
  }
  return false;
}

std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// "[json.exception.parse_error.101] parse error at line 1, ..." without the
// library's bracketed tag.
std::string parser_description(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

Result<Json> json_parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    return fail(parser_description(error.what()));
  }
}

bool json_is_whole_number(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

}  // namespace wordwhirl
