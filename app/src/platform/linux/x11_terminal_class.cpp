/*
 * Decides whether keyboard focus is in a terminal by walking from the focused window up through
 * its parents. The first window with a class hint settles the answer, even if it is no terminal;
 * windows above it are not asked.
 */
#include "platform/linux/x11_terminal_class.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/ascii.h"

namespace wordwhirl::platform::x11 {
namespace {

// Instance or class names, lower case, of the common terminal emulators.
constexpr std::array<std::string_view, 36> kTerminalNames = {
    "xterm",
    "uxterm",
    "gnome-terminal",
    "gnome-terminal-server",
    "konsole",
    "yakuake",
    "xfce4-terminal",
    "kitty",
    "alacritty",
    "terminator",
    "tilix",
    "st",
    "st-256color",
    "urxvt",
    "rxvt",
    "rxvt-unicode",
    "lxterminal",
    "qterminal",
    "mate-terminal",
    "sakura",
    "terminology",
    "guake",
    "tilda",
    "roxterm",
    "termite",
    "eterm",
    "aterm",
    "mlterm",
    "kgx",
    "org.gnome.console",
    "org.wezfurlong.wezterm",
    "wezterm",
    "foot",
    "cool-retro-term",
    "deepin-terminal",
    "io.elementary.terminal",
};

bool is_terminal_name(std::string_view name) {
  // The table is lower case and whole names are compared, so XTerm matches and xterm-extra does
  // not.
  const std::string lower = ascii_lower(name);
  return std::find(kTerminalNames.begin(), kTerminalNames.end(), lower) != kTerminalNames.end();
}

// The parent of `window`; None at the root or when the window is gone.
Window parent_of(Display* display, Window window) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return None;
  // Xlib allocates the child list even though just the parent is wanted here.
  if (children != nullptr) XFree(children);
  // A top-level window's parent is the root, which is turned into None so that the walk in
  // focus_is_terminal ends there.
  return parent == root ? None : parent;
}

}  // namespace

bool is_terminal_class(std::string_view instance, std::string_view class_name) {
  // Either name is enough, since a program can be started under another instance name while its
  // class stays the same.
  return is_terminal_name(instance) || is_terminal_name(class_name);
}

bool focus_is_terminal(Display* display) {
  Window window = None;
  int revert = 0;
  XGetInputFocus(display, &window, &revert);
  // A toolkit may focus a child of the window that carries the class.
  for (; window != None && window != PointerRoot; window = parent_of(display, window)) {
    XClassHint hint{};
    // The continue still runs the loop's step, so a window without a class leads on to its parent.
    if (!XGetClassHint(display, window, &hint)) continue;
    // Either name may be null, and a string_view cannot be built from a null pointer.
    const bool terminal = is_terminal_class(hint.res_name != nullptr ? hint.res_name : "",
                                            hint.res_class != nullptr ? hint.res_class : "");
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return terminal;
  }
  return false;
}

}  // namespace wordwhirl::platform::x11
