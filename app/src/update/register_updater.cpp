/*
 * Stores the updater's settings, default HTTP options and a detached installer in the shell's
 * state as one shared object.
 */
#include <memory>

#include "update/detached_installer.h"
#include "update/updater_setup.h"

namespace wordwhirl {

void register_updater(platform::Shell& shell, const platform::AppContext& context) {
  shell.state().manage(std::make_shared<UpdaterSetup>(UpdaterSetup{
      context.updater_settings_json, HttpOptions{}, std::make_shared<DetachedInstaller>()}));
}

}  // namespace wordwhirl
