#pragma once
// What the self-updater is made from: the application manifest's `updater`
// settings, the HTTP client's options and the installer hand-over. `main`
// places one in the shell's state; tests place their own.

#include <memory>
#include <string>

#include "download/http_client.h"
#include "platform/app_context.h"
#include "platform/installer.h"
#include "platform/shell.h"

namespace wordwhirl {

struct UpdaterSetup {
  std::string settings_json;  // {"endpoints": [...], "pubkey": "...", "windows": {"installMode":
                              // "passive"}}
  HttpOptions http;
  std::shared_ptr<platform::Installer> installer;
};

// Places the self-updater's setup in the shell's state: the context's
// updater settings, the default HTTP options and the detached installer.
void register_updater(platform::Shell& shell, const platform::AppContext& context);

}  // namespace wordwhirl
