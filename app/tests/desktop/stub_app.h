/*
 * Builds the application context that the shell tests run on, without a real manifest or asset
 * bundle. stub_context joins the entries for the main window and the bar with a lookup over page
 * texts held in memory. The sizes and flags set here are the ones the window tests expect to find
 * on the X server.
 */
#pragma once
// A small application context for shell tests: the two windows as the
// manifest has them, and pages given as text.

#include <map>
#include <string>

#include "platform/app_context.h"

namespace desktop_test {

inline wordwhirl::platform::WindowSpec main_window_entry(std::string page) {
  wordwhirl::platform::WindowSpec window;
  window.label = "main";
  window.page = std::move(page);
  window.title = "Wordwhirl";
  window.width = 900;
  window.height = 620;
  window.min_width = 640;
  window.min_height = 420;
  return window;
}

inline wordwhirl::platform::WindowSpec bar_window_entry(std::string page) {
  wordwhirl::platform::WindowSpec window;
  window.label = "bar";
  window.page = std::move(page);
  window.title = "Wordwhirl bar";
  window.width = 280;
  window.height = 44;
  window.resizable = false;
  window.focused_on_create = false;
  window.focusable = false;
  window.transparent = true;
  // Hidden at first, so a test must call show before the bar can be mapped.
  window.visible = false;
  window.decorations = false;
  window.shadow = false;
  window.always_on_top = true;
  window.in_taskbar = false;
  return window;
}

// Pages keyed by their asset path ("/main.html").
inline wordwhirl::platform::AppContext stub_context(std::map<std::string, std::string> pages,
                                                    std::string page_of_main,
                                                    std::string page_of_bar) {
  wordwhirl::platform::AppContext context;
  context.product_name = "Wordwhirl";
  context.version = "0.3.1";
  context.identifier = "com.fenwaldstudio.wordwhirl";
  context.windows = {main_window_entry(std::move(page_of_main)),
                     bar_window_entry(std::move(page_of_bar))};
  // The lookup owns its copy of the pages, so it outlives the caller's map. Keys carry a leading
  // slash, unlike the page names given to the windows; an unknown path yields nullopt.
  context.asset = [pages = std::move(pages)](std::string_view path) -> std::optional<std::string> {
    auto found = pages.find(std::string(path));
    if (found == pages.end()) return std::nullopt;
    return found->second;
  };
  return context;
}

}  // namespace desktop_test
