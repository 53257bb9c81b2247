#pragma once
// The spare key codes this program maps to characters the keyboard layout
// lacks, one lending desk per process shared by every keyboard simulator.
//
// A window reads the keyboard map when it handles a key, which a busy one
// does long after the key went out, so a code keeps its character for
// `kBorrowHold` after its last keystroke. A background thread clears the
// codes nobody has used for that long; the rest are cleared at exit. The
// simulators never wait for the clearing, and a character typed again soon
// finds its code still mapped.

#include <X11/Xlib.h>

#include <chrono>
#include <vector>

#include "platform/result.h"

namespace wordwhirl::platform::x11 {

// How long a borrowed code keeps its keysym after its last keystroke. A
// window that read its events a second late lost characters when the map
// changed back at one second.
inline constexpr std::chrono::milliseconds kBorrowHold{3000};

// How long the keys wait after a map change. A window that handles key
// events while the map changes under it can look a key up in its old map.
inline constexpr std::chrono::milliseconds kMapSettle{50};

// The key code that types `keysym`, mapped on a spare code first if it is
// not mapped already. The map change has reached the server when this
// returns, so a key event sent after it on any connection uses it. Blocks
// while every spare code is still held by a recent keystroke.
Result<KeyCode> borrow_key_code(KeySym keysym);

// The codes of as many of `keysyms` as the spare codes hold, in order, all
// mapped before any key goes out: a window that reads one map change while
// the next arrives can miss the second, so the changes come in one burst
// and the keys `kMapSettle` after it.
Result<std::vector<KeyCode>> borrow_key_codes(const std::vector<KeySym>& keysyms);

// Whether `code` is a spare code the desk lends: a simulator's view of the
// layout leaves it out, since its keysym is only lent.
bool is_lent_key_code(KeyCode code);

}  // namespace wordwhirl::platform::x11
