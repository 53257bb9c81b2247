#pragma once
// Whether a text is an RFC 3339 date and time, such as
// "2026-11-02T09:30:00Z" or "2026-11-02T09:30:00.25+01:00".

#include <string_view>

namespace wordwhirl {

bool is_rfc3339_date_time(std::string_view text);

}  // namespace wordwhirl
