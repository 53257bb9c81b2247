#pragma once
// A small application context for shell tests: the two windows as the
// manifest has them, and pages given as text.

#include <map>
#include <string>

#include "platform/app_context.h"

namespace desktop_test {

inline wordwhirl::platform::WindowSpec main_window_spec(std::string page) {
  wordwhirl::platform::WindowSpec spec;
  spec.label = "main";
  spec.page = std::move(page);
  spec.title = "Wordwhirl";
  spec.width = 900;
  spec.height = 620;
  spec.min_width = 640;
  spec.min_height = 420;
  return spec;
}

inline wordwhirl::platform::WindowSpec bar_window_spec(std::string page) {
  wordwhirl::platform::WindowSpec spec;
  spec.label = "bar";
  spec.page = std::move(page);
  spec.title = "Wordwhirl bar";
  spec.width = 280;
  spec.height = 44;
  spec.resizable = false;
  spec.focused_on_create = false;
  spec.focusable = false;
  spec.transparent = true;
  spec.visible = false;
  spec.decorations = false;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.in_taskbar = false;
  return spec;
}

// Pages keyed by their asset path ("/main.html").
inline wordwhirl::platform::AppContext stub_context(std::map<std::string, std::string> pages,
                                                   std::string page_of_main, std::string page_of_bar) {
  wordwhirl::platform::AppContext context;
  context.product_name = "Wordwhirl";
  context.version = "0.3.1";
  context.identifier = "com.fenwaldstudio.wordwhirl";
  context.windows = {main_window_spec(std::move(page_of_main)), bar_window_spec(std::move(page_of_bar))};
  context.asset = [pages = std::move(pages)](std::string_view path) -> std::optional<std::string> {
    auto found = pages.find(std::string(path));
    if (found == pages.end()) return std::nullopt;
    return found->second;
  };
  return context;
}

}  // namespace desktop_test
