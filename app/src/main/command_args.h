#pragma once
// Reading a page command's arguments, before its body runs. Each reader
// gives the value or the whole argument error:
// "invalid args `{key}` for command `{command}`: {detail}".

#include <cstdint>
#include <optional>
#include <string>

#include "config/json.h"
#include "platform/result.h"
#include "text/insert_text.h"

namespace wordwhirl {

class CommandArgs {
 public:
  // `arguments_json` as the shell delivers it: none for a raw-bytes call.
  CommandArgs(std::string command, const std::optional<std::string>& arguments_json);

  Result<std::string> text(const std::string& key) const;
  Result<bool> flag(const std::string& key) const;
  Result<std::uint64_t> whole_number(const std::string& key) const;
  Result<Json> object(const std::string& key) const;
  Result<InsertMethod> insert_method(const std::string& key) const;

 private:
  // The value under `key`, or the argument error for a bytes payload, a
  // missing key or arguments that are no object.
  Result<Json> value(const std::string& key) const;
  Error mismatch(const std::string& key, const Json& value, const char* expected) const;
  Error argument_error(const std::string& key, const std::string& detail) const;

  std::string command_;
  bool bytes_payload_ = false;
  Json arguments_;  // an object, or null when the text was none
};

// How a mismatch names the value it found: "null", "boolean true",
// "number -1", "string \"x\"", "array", "object".
std::string describe_json_value(const Json& value);

}  // namespace wordwhirl
