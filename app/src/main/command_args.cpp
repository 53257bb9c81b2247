/*
 * Turns the argument text of a page command into typed values or finished error sentences. The
 * constructor parses once and keeps the object; the typed readers fetch their key through the
 * shared lookup, which reports bytes payloads and missing keys, and then check the type
 * themselves. Readers change nothing, so they can be called in whatever order suits the command.
 */
#include "main/command_args.h"

namespace wordwhirl {

CommandArgs::CommandArgs(std::string command, const std::optional<std::string>& arguments_json)
    : command_(std::move(command)), bytes_payload_(!arguments_json) {
  if (!arguments_json) return;
  auto parsed = json_parse(*arguments_json);
  // Text that fails to parse or is no object leaves arguments_ null, so the readers later report a
  // missing key, not a parse error.
  if (parsed && parsed->is_object()) arguments_ = std::move(parsed).value();
}

std::string describe_json_value(const Json& value) {
  switch (json_kind(value)) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      return std::string("boolean ") + (value.get<bool>() ? "true" : "false");
    case JsonKind::Number:
      return "number " + json_compact(value);
    case JsonKind::String:
      return "string " + json_compact(value);
    case JsonKind::Array:
      return "array";
    case JsonKind::Object:
      return "object";
  }
  return "value";
}

Error CommandArgs::argument_error(const std::string& key, const std::string& detail) const {
  return fail("invalid args `" + key + "` for command `" + command_ + "`: " + detail);
}

// For `armed` of `hotkey_capture` holding the text x, the result is: invalid args `armed` for
// command `hotkey_capture`: invalid type: string "x", expected a boolean.
Error CommandArgs::mismatch(const std::string& key, const Json& value, const char* expected) const {
  return argument_error(key,
                        "invalid type: " + describe_json_value(value) + ", expected " + expected);
}

Result<Json> CommandArgs::value(const std::string& key) const {
  // Tested first because arguments_ is null for a bytes payload too, and the call would otherwise
  // be reported as a missing key.
  if (bytes_payload_) {
    return argument_error(key, "command " + command_ + " expected a value for key " + key +
                                   " but the IPC call used a bytes payload");
  }
  auto found = arguments_.is_object() ? arguments_.find(key) : arguments_.end();
  if (!arguments_.is_object() || found == arguments_.end()) {
    return argument_error(key, "command " + command_ + " missing required key " + key);
  }
  // A key that is present with the value null counts as found, so the typed readers report it as a
  // type mismatch, not as missing.
  return *found;
}

Result<std::string> CommandArgs::text(const std::string& key) const {
  auto found = value(key);
  if (!found) return Error{found.error()};
  if (!found->is_string()) return mismatch(key, *found, "a string");
  return found->get<std::string>();
}

Result<bool> CommandArgs::flag(const std::string& key) const {
  auto found = value(key);
  if (!found) return Error{found.error()};
  if (!found->is_boolean()) return mismatch(key, *found, "a boolean");
  return found->get<bool>();
}

Result<std::uint64_t> CommandArgs::whole_number(const std::string& key) const {
  auto found = value(key);
  if (!found) return Error{found.error()};
  // Checked before the conversion, since get would turn a negative or fractional number into some
  // unsigned value without an error.
  if (!json_is_whole_number(*found)) {
    return mismatch(key, *found, "a whole number from 0 to 18446744073709551615");
  }
  return found->get<std::uint64_t>();
}

Result<Json> CommandArgs::object(const std::string& key) const {
  auto found = value(key);
  if (!found) return found;
  if (!found->is_object()) return mismatch(key, *found, "an object");
  return found;
}

Result<InsertMethod> CommandArgs::insert_method(const std::string& key) const {
  auto found = value(key);
  if (!found) return Error{found.error()};
  if (!found->is_string()) return mismatch(key, *found, "an insertion method id");
  auto method = insert_method_from_id(found->get_ref<const std::string&>());
  // A string that names no method is reported with the parser's own message, while a value of
  // another type gets the mismatch sentence above.
  if (!method) return argument_error(key, method.error());
  return method;
}

}  // namespace wordwhirl
