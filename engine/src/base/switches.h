// Engine switches are environment variables, read at each use.
#pragma once

namespace auralis {

// A boolean switch: on when set, not empty, and not starting with '0'.
bool env_flag(const char* name);

// A valued switch: the text when set and not empty, otherwise nullptr.
const char* env_value(const char* name);

// Applies AURALIS_NO_FLASH (both off) and then AURALIS_FORCE_FLASH (both on)
// to an architecture's own flash-attention defaults: whether it uses fused
// attention at all, and whether it uses it even where its own rule would not.
// Either pointer may be null.
void flash_attn_choice(bool* use_flash, bool* forced);

}  // namespace auralis
