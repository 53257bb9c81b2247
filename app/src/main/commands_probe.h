#pragma once
// The page commands of the insertion probe: choosing the method, typing one
// probe line with each method, the probe sentence and reading the
// clipboard back.

#include <cstdint>

#include "main/command_answer.h"
#include "main/services.h"
#include "platform/shell.h"

namespace wordwhirl {

// 41 bytes of UTF-8: ASCII words, an em dash, an accented letter, three
// CJK characters and an emoji.
inline constexpr const char* kProbeSentence =
    "brindle pilot ok \u2014 caf\u00e9 \u65e5\u672c\u8a9e \U0001F3A4";

CommandAnswer set_method_command(const platform::AppHandle& app, InsertMethod method);
CommandAnswer probe_all_command(const platform::AppHandle& app, std::uint64_t delay_seconds);
CommandAnswer probe_text_command();
CommandAnswer read_back_command();

}  // namespace wordwhirl
