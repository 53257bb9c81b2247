#include "config/json.h"

#include <algorithm>
#include <optional>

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
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  // Both integers: a negative one equals only a negative one of the same value.
  const bool a_negative =
      a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  const bool b_negative =
      b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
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

// Deeper nesting is refused: copying, comparing and writing a value walk it
// recursively, so a file of many thousand levels would overflow the stack.
constexpr std::size_t kMaxNesting = 256;
// The most bytes of the text a parse error quotes.
constexpr std::size_t kExcerptBytes = 40;

constexpr std::string_view kLastRead = "; last read: '";
constexpr std::string_view kExpected = "; expected ";

// "[json.exception.parse_error.101] parse error at line 1, ..." without the
// library's bracketed tag.
std::string_view without_tag(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return text;
}

// The longest start of `text` of at most `limit` bytes that ends between
// two characters.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The parser quotes the token it was reading, which can be a whole string
// of the file; the description keeps only its start.
std::string parser_description(const char* what) {
  const std::string_view text = without_tag(what);
  const std::size_t start = text.find(kLastRead);
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t excerpt = start + kLastRead.size();
  std::size_t after = text.rfind(kExpected);
  if (after == std::string_view::npos || after < excerpt) after = text.size();
  if (after - excerpt <= kExcerptBytes + 1) return std::string(text);
  std::string shortened(text.substr(0, excerpt));
  shortened += utf8_prefix(text.substr(excerpt), kExcerptBytes);
  shortened += "...'";
  shortened += text.substr(after);
  return shortened;
}

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Where the text opens an array or object deeper than `limit` levels, if it
// does; brackets inside strings do not count.
std::optional<TextPosition> too_deep_at(std::string_view text, std::size_t limit) {
  TextPosition at;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    ++at.column;
    if (c == '\n') {
      ++at.line;
      at.column = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return at;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Json> json_parse(std::string_view text) {
  if (auto deep = too_deep_at(text, kMaxNesting)) {
    return fail("parse error at line " + std::to_string(deep->line) + ", column " +
                std::to_string(deep->column) + ": arrays and objects nest deeper than " +
                std::to_string(kMaxNesting) + " levels");
  }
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
