// The keyboard on Linux: key events through the X server's XTEST extension.
// A character the keyboard layout lacks is typed on a spare key code borrowed
// from the process's lending desk, which clears it again later.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "platform/keyboard.h"
#include "platform/linux/x11_borrowed_keys.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_terminal_class.h"

namespace wordwhirl::platform {

namespace {

// Unicode keysyms: code points above Latin-1 are 0x01000000 plus the point.
constexpr KeySym kUnicodeKeysymBase = 0x01000000;

// How to type one symbol: the key to press, and whether Shift must be down because the symbol sits
// in the key's second column.
struct KeyStroke {
  KeyCode code = 0;
  bool shift = false;
};

// Pads to at least four hex digits, so 7 becomes U+0007; longer values keep all their digits.
std::string code_point_name(char32_t character) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(character));
  return name;
}

// The keysym that produces `character`; none for control characters that
// have no key.
std::optional<KeySym> keysym_for(char32_t character, bool line_feed_is_return) {
  // The flag matters for line feed alone: type_text passes true and gets Return, click_char passes
  // false and gets Linefeed.
  switch (character) {
    case U'\n':
      return line_feed_is_return ? XK_Return : XK_Linefeed;
    case U'\t':
      return XK_Tab;
    case U'\r':
      return XK_Return;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    default:
      break;
  }
  // The control characters not handled by the switch: those below 0x20, and 0x7F up to 0x9F.
  if (character < 0x20 || (character >= 0x7F && character < 0xA0)) return std::nullopt;
  // Latin-1 keysyms equal their code points, so U+00E9 is 0xE9, while U+20AC goes on to the next
  // line and becomes 0x010020AC.
  if (character <= 0xFF) return static_cast<KeySym>(character);
  return kUnicodeKeysymBase + character;
}

// Owns the connection and a table from keysym to key stroke, filled once at construction, so later
// layout changes do not reach the table. A character becomes a keysym, then a stroke from the
// table or a borrowed key code, then fake press and release events. Modifiers pressed by
// press_control and press_shift stay down until the matching release call.
class XTestKeyboard final : public Keyboard {
 public:
  explicit XTestKeyboard(Display* display) : display_(display) { read_keymap(); }

  ~XTestKeyboard() override {
    // Done while the pointer still names an open connection.
    x11::forget_display(display_);
    XCloseDisplay(display_);
  }

  Outcome type_text(std::string_view text) override {
    // Asks for the key codes of the whole text before the first stroke, so a failure here leaves
    // nothing typed. A failure in the loop below can leave the text partly typed.
    if (auto lent = x11::borrow_key_codes(lacking_keysyms(text)); !lent) return fail(lent.error());
    for (char32_t character : utf8_decode(text)) {
      if (auto typed = stroke(character, true); !typed) return typed;
    }
    return finish();
  }

  Outcome click_char(char32_t character) override {
    if (auto typed = stroke(character, false); !typed) return typed;
    return finish();
  }

  Outcome press_control() override { return modifier(XK_Control_L, true); }
  Outcome release_control() override { return modifier(XK_Control_L, false); }
  Outcome press_shift() override { return modifier(XK_Shift_L, true); }
  Outcome release_shift() override { return modifier(XK_Shift_L, false); }
  bool focus_pastes_with_shift() override { return x11::focus_is_terminal(display_); }

 private:
  void read_keymap() {
    XDisplayKeycodes(display_, &min_code_, &max_code_);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code_),
                                      max_code_ - min_code_ + 1, &per_code);
    if (map == nullptr) return;
    for (int code = min_code_; code <= max_code_; ++code) {
      const KeySym* row = map + static_cast<std::size_t>(code - min_code_) * per_code;
      // A lent code carries a temporary symbol. Kept in the table, it would still be used after
      // the lending desk had cleared it.
      if (x11::is_lent_key_code(static_cast<KeyCode>(code))) continue;
      // The first two columns are the plain and shifted symbols. Further columns need modifiers
      // that stroke does not press.
      for (int column = 0; column < std::min(per_code, 2); ++column) {
        // emplace keeps the first entry for a keysym, so the lowest key code wins, and on one key
        // the plain column wins over the shifted one.
        if (row[column] != NoSymbol)
          layout_.emplace(row[column], KeyStroke{static_cast<KeyCode>(code), column == 1});
      }
    }
    XFree(map);
  }

  std::optional<KeyStroke> layout_key(KeySym keysym) const {
    auto found = layout_.find(keysym);
    if (found == layout_.end()) return std::nullopt;
    // A shifted symbol cannot be typed when the map has no left Shift key; it then counts as
    // lacking and gets a borrowed code.
    if (found->second.shift && shift_code() == 0) return std::nullopt;
    return found->second;
  }

  // The keysyms of `text` the layout has no key for, each once, in order.
  std::vector<KeySym> lacking_keysyms(std::string_view text) const {
    std::vector<KeySym> lacking;
    for (char32_t character : utf8_decode(text)) {
      auto keysym = keysym_for(character, true);
      // A character without a keysym is passed over here; stroke reports it when its turn comes.
      if (!keysym || layout_key(*keysym)) continue;
      if (std::find(lacking.begin(), lacking.end(), *keysym) == lacking.end())
        lacking.push_back(*keysym);
    }
    return lacking;
  }

  KeyCode shift_code() const { return XKeysymToKeycode(display_, XK_Shift_L); }

  Outcome stroke(char32_t character, bool line_feed_is_return) {
    auto keysym = keysym_for(character, line_feed_is_return);
    if (!keysym) return fail("no key types the control character " + code_point_name(character));
    KeyStroke key;
    if (auto in_layout = layout_key(*keysym)) {
      key = *in_layout;
    } else {
      auto borrowed = x11::borrow_key_code(*keysym);
      if (!borrowed) return fail(borrowed.error());
      // A borrowed code is pressed without Shift.
      key = KeyStroke{*borrowed, false};
    }
    x11::ErrorTrap trap(display_);
    // Shift encloses the key's press and release: on a layout with A as the shifted symbol, the
    // events are Shift down, key down, key up, Shift up.
    if (key.shift) XTestFakeKeyEvent(display_, shift_code(), True, CurrentTime);
    XTestFakeKeyEvent(display_, key.code, True, CurrentTime);
    XTestFakeKeyEvent(display_, key.code, False, CurrentTime);
    if (key.shift) XTestFakeKeyEvent(display_, shift_code(), False, CurrentTime);
    // The sync after each character ties an error to the character that caused it, at the price of
    // one round trip per stroke.
    if (trap.sync_and_take_error() != 0) {
      return fail("the X server refused the key events for " + code_point_name(character));
    }
    return success();
  }

  // Sends one half of a key press, so a caller that passes down as true must send the release
  // later.
  Outcome modifier(KeySym keysym, bool down) {
    const char* name = keysym == XK_Shift_L ? "Shift" : "Control";
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) return fail(std::string("the keyboard map has no ") + name + " key");
    x11::ErrorTrap trap(display_);
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    if (trap.sync_and_take_error() != 0)
      return fail(std::string("the X server refused the ") + name + " key event");
    return success();
  }

  Outcome finish() {
    XSync(display_, False);
    return success();
  }

  Display* display_;
  // The range X allows for key codes; read_keymap replaces both ends with the server's own.
  int min_code_ = 8;
  int max_code_ = 255;
  std::map<KeySym, KeyStroke> layout_;
};

}  // namespace

Result<std::unique_ptr<Keyboard>> create_keyboard() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return fail(std::string("cannot open the X display ") + (name ? name : "(DISPLAY is not set)") +
                "; typing needs an X11 session");
  }
  x11::keep_errors_quiet(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Checked before an XTestKeyboard exists, so this failure path has to close the connection
  // itself. On success the keyboard object takes over the connection and closes it.
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    x11::forget_display(display);
    XCloseDisplay(display);
    return fail("the X server has no XTEST extension, so keys cannot be simulated");
  }
  return std::unique_ptr<Keyboard>(std::make_unique<XTestKeyboard>(display));
}

}  // namespace wordwhirl::platform
