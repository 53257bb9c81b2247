#pragma once
// The one WebKit context both windows share: the app's page scheme, served
// from the embedded assets, and a persistent data folder so that the pages'
// local storage survives restarts.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/app_context.h"

namespace wordwhirl::platform::gtk {

// $XDG_DATA_HOME/<identifier>/webview (or ~/.local/share/...); an
// identifier with characters other than letters, digits, '.', '-' and '_'
// is replaced by "wordwhirl".
std::string web_data_folder(const std::string& identifier);

// A new context (the caller owns the reference) serving `assets`.
WebKitWebContext* create_web_context(const AppContext& context);

#ifdef WORDWHIRL_AUTOMATION
// Test builds only: lets a WebDriver session drive the program. The session
// knows the program by the context's name and version, and every browsing
// context it asks for is the view `main_view` returns (null while `main`
// is closed).
void allow_automation(WebKitWebContext* web, const AppContext& context,
                      std::function<WebKitWebView*()> main_view);
#endif

}  // namespace wordwhirl::platform::gtk
