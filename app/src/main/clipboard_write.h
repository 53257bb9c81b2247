#pragma once
// Putting text on the clipboard, replacing what was there. The error is the
// clipboard's own text for why it could not be written.

#include <string_view>

#include "platform/result.h"

namespace wordwhirl {

Outcome clipboard_write_text(std::string_view text);

}  // namespace wordwhirl
