/*
 * Looks up the key code of a keysym and the modifier bits of the lock keys in the server's
 * keyboard maps. lock_modifier_variants just reads them, but keycode_for_keysym may write a
 * missing keysym into the map, which changes it for every client of the display.
 */
#include "platform/linux/x11_keycodes.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <string>

namespace wordwhirl::platform::x11 {
namespace {

// A key code of [min, max] whose every symbol slot is empty, searched from the
// top, where keyboards leave unused codes; 0 when there is none.
KeyCode find_spare_keycode(Display* display) {
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                    max_code - min_code + 1, &per_code);
  if (map == nullptr) return 0;
  KeyCode spare = 0;
  for (int code = max_code; code >= min_code && spare == 0; --code) {
    // The map is one flat array with per_code symbols for each key code: with min_code 8 and
    // per_code 7, code 10 starts at index 14.
    const KeySym* row = map + static_cast<long>(code - min_code) * per_code;
    bool empty = std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; });
    if (empty) spare = static_cast<KeyCode>(code);
  }
  XFree(map);
  return spare;
}

// The modifier bit that a lock keysym sits on, or 0 when no key carries it.
unsigned modifier_mask_of(XModifierKeymap* modmap, Display* display, KeySym keysym) {
  KeyCode code = XKeysymToKeycode(display, keysym);
  if (code == 0) return 0;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int k = 0; k < modmap->max_keypermod; ++k) {
      // The map holds eight rows of max_keypermod codes, one row per modifier bit; a code found in
      // row 4 gives 1 << 4, which is Mod2Mask.
      if (modmap->modifiermap[modifier * modmap->max_keypermod + k] == code) return 1u << modifier;
    }
  }
  return 0;
}

}  // namespace

Result<KeyCode> keycode_for_keysym(Display* display, KeySym keysym, const char* key_name) {
  KeyCode code = XKeysymToKeycode(display, keysym);
  if (code != 0) return code;
  KeyCode spare = find_spare_keycode(display);
  if (spare == 0) {
    return fail(std::string(key_name) +
                " has no key in the keyboard map and no spare key code is free to give it one");
  }
  KeySym row[1] = {keysym};
  XChangeKeyboardMapping(display, spare, 1, row, 1);
  // Waits until the server has processed the new mapping, so the caller can use the code straight
  // away.
  XSync(display, False);
  return spare;
}

std::vector<unsigned> lock_modifier_variants(Display* display) {
  unsigned num_lock = 0;
  unsigned scroll_lock = 0;
  if (XModifierKeymap* modmap = XGetModifierMapping(display)) {
    num_lock = modifier_mask_of(modmap, display, XK_Num_Lock);
    scroll_lock = modifier_mask_of(modmap, display, XK_Scroll_Lock);
    XFreeModifiermap(modmap);
  }
  const unsigned locks[3] = {LockMask, num_lock, scroll_lock};
  std::vector<unsigned> variants;
  // Each bit of subset picks one lock. With Num Lock on 16 and no Scroll Lock, subsets 0 to 3 give
  // 0, 2, 16 and 18, and 4 to 7 repeat them and are skipped.
  for (unsigned subset = 0; subset < 8; ++subset) {
    unsigned mask = 0;
    for (int bit = 0; bit < 3; ++bit) {
      if (subset & (1u << bit)) mask |= locks[bit];
    }
    if (std::find(variants.begin(), variants.end(), mask) == variants.end())
      variants.push_back(mask);
  }
  return variants;
}

}  // namespace wordwhirl::platform::x11
