#include "main/commands_settings.h"

#include <memory>
#include <optional>

#include "base/guarded.h"
#include "config/settings_snapshot.h"
#include "config/settings_store.h"
#include "main/desktop_utils.h"
#include "main/events.h"
#include "main/hotkey.h"
#include "main/model_bootstrap_runs.h"
#include "main/pilot.h"
#include "main/settings_for_pages.h"

namespace wordwhirl {
namespace {

bool has_key(const Json& patch, const char* key) { return patch.find(key) != patch.end(); }

// Puts the hotkey back as it was before a patch registered a new one: the
// new key is let go, and the old one registered again only when it was
// registered before, so a refused patch never leaves the new key active.
void restore_hotkey(const platform::AppHandle& app, Pilot& pilot, const HotkeyState& before) {
  auto hotkey = pilot.registered_hotkey.lock();
  if (!hotkey) return;
  HotkeyState& now = **hotkey;
  if (now.code == before.code && now.registered == before.registered) return;
  auto& shortcut = app->shortcut();
  if (now.registered) (void)shortcut.unregister_key(now.code);
  now.code = before.code;
  now.registered = before.registered && shortcut.register_key(before.code).ok();
  if (auto hold = pilot.hold.lock()) (*hold)->key_down = false;
}

// Step one of a patch with `hotkey`: the text rule, then the registration.
// Returns the hotkey state from before when a new key was registered.
Result<std::optional<HotkeyState>> register_patched_hotkey(const platform::AppHandle& app,
                                                           Pilot& pilot, const Json& patch) {
  if (!has_key(patch, "hotkey")) return std::optional<HotkeyState>();
  if (auto rule = config_check_hotkey(patch); !rule) return Error{rule.error()};
  const auto key = parse_hotkey(patch["hotkey"].get_ref<const std::string&>());
  HotkeyState before;
  {
    auto hotkey = pilot.registered_hotkey.lock();
    if (!hotkey) return Error{hotkey.error()};
    before = **hotkey;
  }
  if (auto rebound = rebind_hotkey(app, *key); !rebound) return Error{rebound.error()};
  return std::optional<HotkeyState>(before);
}

Result<Json> save_patch(const Json& patch) {
  if (auto valid = config_validate_patch(patch); !valid) return Error{valid.error()};
  return config_apply_patch(config_path(), patch);
}

// The engine is dropped from the slot (a running dictation keeps its own
// reference) and a new load starts.
void reload_engine(const platform::AppHandle& app, Pilot& pilot) {
  std::shared_ptr<LoadedEngine> released;
  if (auto engine = pilot.engine.lock()) released = std::exchange(**engine, nullptr);
  released.reset();
  (void)start_model_bootstrap(app);
}

}  // namespace

CommandAnswer config_get_command() {
  auto snapshot = config_snapshot();
  if (!snapshot) return Error{snapshot.error()};
  Json answer = Json::object();
  answer["path"] = snapshot->path;
  answer["exists"] = snapshot->exists;
  answer["config"] = settings_for_pages(snapshot->config);
  answer["defaults"] = settings_for_pages(snapshot->defaults);
  return answer_json(answer);
}

CommandAnswer config_set_command(const platform::AppHandle& app, const Json& page_patch) {
  auto pilot = pilot_of(app);
  if (!pilot) return fail(kPoisonedLock);
  const Json patch = patch_from_pages(page_patch);
  auto registered = register_patched_hotkey(app, *pilot, patch);
  if (!registered) return Error{registered.error()};
  auto merged = save_patch(patch);
  if (!merged) {
    if (*registered) restore_hotkey(app, *pilot, **registered);
    return Error{merged.error()};
  }
  if (has_key(patch, "hold_keys")) set_hold_keys(parse_hold_keys(*merged));
  // The engine goes before the pages hear of the change: a page that looks
  // at the engine then finds the new load under way, not the old engine.
  if (has_key(patch, "device") || has_key(patch, "model")) reload_engine(app, *pilot);
  const Json for_pages = settings_for_pages(*merged);
  (void)emit_to_all(app, event::kConfigChanged, config_changed_payload(for_pages));
  return answer_json(for_pages);
}

CommandAnswer config_file_open_command(const platform::AppHandle& app) {
  if (auto opened = open_in_explorer(app->desktop(), config_path().string()); !opened) {
    return Error{opened.error()};
  }
  return answer_null();
}

CommandAnswer settings_state_get_command(const platform::AppHandle& app) {
  const auto path = config_path();
  if (auto loaded = config_load(path); !loaded) return Error{loaded.error()};
  auto pilot = pilot_of(app);
  Json answer = Json::object();
  answer["modelChoices"] = Json::array({"parakeet"});
  answer["micName"] = "Default input";
  answer["hasEngine"] = pilot && engine_loaded(*pilot);
  answer["configPath"] = path.string();
  return answer_json(answer);
}

CommandAnswer hotkey_capture_command(const platform::AppHandle& app, bool armed) {
  auto pilot = pilot_of(app);
  if (!pilot) return fail(kPoisonedLock);
  platform::FunctionKey code;
  {
    auto hotkey = pilot->registered_hotkey.lock();
    if (!hotkey) return Error{hotkey.error()};
    if (armed) {
      if ((*hotkey)->registered) {
        (void)app->shortcut().unregister_key((*hotkey)->code);
        (*hotkey)->registered = false;
      }
      return answer_null();
    }
    code = (*hotkey)->code;
  }
  if (auto rebound = rebind_hotkey(app, code); !rebound) return Error{rebound.error()};
  return answer_null();
}

}  // namespace wordwhirl
