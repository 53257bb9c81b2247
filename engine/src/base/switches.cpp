#include "base/switches.h"

#include <cstdlib>

namespace auralis {

bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

void flash_attn_choice(bool* first, bool* second) {
    if (env_flag("AURALIS_NO_FLASH")) {
        if (first) *first = false;
        if (second) *second = false;
    }
    if (env_flag("AURALIS_FORCE_FLASH")) {
        if (first) *first = true;
        if (second) *second = true;
    }
}

}  // namespace auralis
