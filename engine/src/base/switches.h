// Engine switches are environment variables, read at each use.
#pragma once

namespace auralis {

// A boolean switch: on when set, not empty, and not starting with '0'.
bool env_flag(const char* name);

// A valued switch: the text when set and not empty, otherwise nullptr.
const char* env_value(const char* name);

// Applies AURALIS_NO_FLASH (both off) and then AURALIS_FORCE_FLASH (both on)
// to an architecture's own flash-attention defaults.
void flash_attn_choice(bool* first, bool* second);

}  // namespace auralis
