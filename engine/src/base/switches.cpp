/*
 * Reads switches from the environment, keeping no copy; when both flash switches are on, force
 * wins because it is applied last.
 */
#include "base/switches.h"

#include <cstdlib>

namespace auralis {

bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    // Only the first character counts: "0" and "01" are off, "false" is on.
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

void flash_attn_choice(bool* use_flash, bool* forced) {
    if (env_flag("AURALIS_NO_FLASH")) {
        if (use_flash) *use_flash = false;
        if (forced) *forced = false;
    }
    if (env_flag("AURALIS_FORCE_FLASH")) {
        if (use_flash) *use_flash = true;
        if (forced) *forced = true;
    }
}

}  // namespace auralis
