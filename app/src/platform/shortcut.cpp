/*
 * Builds a key's name from its enum value: 5 gives "F5".
 */
#include "platform/shortcut.h"

namespace wordwhirl::platform {

std::string function_key_name(FunctionKey key) {
  return "F" + std::to_string(static_cast<int>(key));
}

}  // namespace wordwhirl::platform
