/*
 * Appends indented JSON text to one growing string. json_write_pretty picks the writer by the
 * value's kind; the array and object writers call it back for each element with a depth one
 * higher, so the recursion goes as deep as the value nests. A value is written from the current
 * position without a leading indent: the enclosing writer puts the line feed and spaces before it.
 */
#include "config/json_writer.h"

#include <cstdio>

#include "base/utf8.h"

namespace wordwhirl {
namespace {

void write_utf16_escape(std::string& out, unsigned unit) {
  char escape[16];
  std::snprintf(escape, sizeof escape, "\\u%04x", unit);
  out += escape;
}

void write_escaped(std::string& out, char32_t c) {
  if (c >= 0x10000) {
    const char32_t v = c - 0x10000;
    write_utf16_escape(out, 0xD800 + (v >> 10));
    write_utf16_escape(out, 0xDC00 + (v & 0x3FF));
  } else {
    write_utf16_escape(out, c);
  }
}

void write_array(std::string& out, const Json& value, std::size_t depth) {
  // Returning early keeps an empty array on one line; the code below would put a line feed between
  // the brackets.
  if (value.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& element : value) {
    if (!first) out += ',';
    first = false;
    json_write_indent(out, depth + 1);
    json_write_pretty(out, element, depth + 1);
  }
  json_write_indent(out, depth);
  out += ']';
}

void write_object(std::string& out, const Json& value, std::size_t depth) {
  if (value.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, element] : value.items()) {
    if (!first) out += ',';
    first = false;
    json_write_indent(out, depth + 1);
    json_write_string(out, key);
    out += ": ";
    json_write_pretty(out, element, depth + 1);
  }
  json_write_indent(out, depth);
  out += '}';
}

}  // namespace

void json_write_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

void json_write_string(std::string& out, std::string_view text) {
  out += '"';
  for (char32_t c : utf8_decode(text)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Also escapes DEL (0x7F); what remains fits one char, so the cast loses nothing.
        if (c < 0x20 || c > 0x7E) {
          write_escaped(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void json_write_pretty(std::string& out, const Json& value, std::size_t depth) {
  switch (json_kind(value)) {
    case JsonKind::String:
      json_write_string(out, value.get_ref<const std::string&>());
      break;
    case JsonKind::Array:
      write_array(out, value, depth);
      break;
    case JsonKind::Object:
      write_object(out, value, depth);
      break;
    default:  // null, booleans and numbers as the library writes them
      out += json_compact(value);
  }
}

}  // namespace wordwhirl
