#pragma once
// Finding the key codes and modifier masks a global key grab needs.

#include <X11/Xlib.h>

#include <vector>

#include "platform/result.h"

namespace wordwhirl::platform::x11 {

// The key code that produces `keysym`. When the keyboard map has none (F13
// to F24 on many layouts), a key code with no symbols at all is given the
// keysym; the error says that no such spare key code is left.
Result<KeyCode> keycode_for_keysym(Display* display, KeySym keysym, const char* key_name);

// The modifier masks a grab must cover so that the key works whatever the
// state of Caps Lock, Num Lock and Scroll Lock: every combination of those
// that the keyboard has, the empty mask first, without duplicates.
std::vector<unsigned> lock_modifier_variants(Display* display);

}  // namespace wordwhirl::platform::x11
