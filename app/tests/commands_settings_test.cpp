// The settings commands: config_set's order (hotkey, checks, save, hold
// keys, engine reload, event) and its rollback of a new hotkey, the word
// fixes' order between the pages and the file, config_get,
// settings_state_get, config_file_open and hotkey_capture.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings_store.h"
#include "dispatch_app_fixture.h"
#include "main/app_hooks.h"
#include "main/background_work.h"
#include "main/hotkey.h"

namespace wordwhirl {
namespace {

using platform::FunctionKey;
using testing::AppFixture;
using testing::TempSettings;

// The fixture gives F9 to both places that hold the hotkey: the headless shortcut, which shows
// what is registered with the desktop, and the registered_hotkey slot, which shows what the app
// believes. Tests look at both, because a rollback that restores one alone would leave them in
// disagreement.
class SettingsCommands : public AppFixture {
 protected:
  SettingsCommands() {
    // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow, so
    // this is an EXPECT.
    EXPECT_TRUE(shell->headless_shortcut().register_key(FunctionKey::F9).ok());
    *pilot().registered_hotkey.lock_even_if_poisoned() = {FunctionKey::F9, true};
  }
  // The state comes back as a copy and the lock ends with this statement, so a test can go on to
  // invoke commands that take the same lock.
  HotkeyState hotkey() { return *pilot().registered_hotkey.lock_even_if_poisoned(); }
  bool registered(FunctionKey key) { return shell->headless_shortcut().is_registered(key); }
  // The patch is pasted in as JSON text: {"theme": "brindle"} is sent as {"patch": {"theme":
  // "brindle"}}. A text value therefore needs its own quotes.
  platform::headless::CommandAnswer set(const std::string& patch) {
    return invoke("config_set", R"({"patch": )" + patch + "}");
  }
};

// The default settings as the pages get them: the word fixes as pairs.
Json defaults_for_pages() {
  Json defaults = config_defaults();
  // These pairs are written out by hand and must change together with the default word fixes.
  // Replacing the value of a key that is there keeps its place, which matters to the tests that
  // compare the whole settings as text.
  defaults["replacements"] = json_parse(R"([["git hub","GitHub"],["py torch","PyTorch"]])").value();
  return defaults;
}

TEST_F(SettingsCommands, ANewFreeHotkeyIsRegisteredSavedAndAnnounced) {
  settings.write_config(R"({"theme": "brindle"})");
  auto answer = set(R"({"hotkey": "F12"})");
  ASSERT_TRUE(answer.ok) << answer.body;
  auto merged = json_parse(answer.body).value();
  EXPECT_EQ(merged["hotkey"], "F12");
  EXPECT_EQ(hotkey().code, FunctionKey::F12);
  EXPECT_TRUE(registered(FunctionKey::F12));
  // The old key has to be let go as well, or two keys would work at once.
  EXPECT_FALSE(registered(FunctionKey::F9));
  EXPECT_EQ(json_parse(settings.read_config()).value()["hotkey"], "F12");
  auto changed = shell->events_named("config-changed");
  ASSERT_EQ(changed.size(), 1u);
  // The event carries the same text as the answer, so a page that only listens ends up with the
  // same merged settings as the one that sent the patch.
  EXPECT_EQ(changed[0].payload, answer.body);
  EXPECT_FALSE(changed[0].window.has_value());
}

TEST_F(SettingsCommands, ARefusedPatchLeavesTheHotkeyAndTheFileAsTheyWere) {
  struct Case {
    const char* name;
    const char* patch;
    const char* error;
  };
  // The first three patches name a free key and fail in the later checks, so F12 has to be given
  // back. The last three fail on the hotkey itself. A hotkey that is not text, such as 12, is
  // reported as an empty one.
  const Case cases[] = {
      {"bad theme", R"({"hotkey": "F12", "theme": "neon"})",
       "'theme' must be one of [\"brindle\", \"linear-precision\"]"},
      {"unknown key", R"({"hotkey": "F12", "colour": "red"})", "unknown setting 'colour'"},
      {"wrong type", R"({"hotkey": "F12", "history_max": "many"})",
       "'history_max' must be the same type as its default (200)"},
      {"bad hotkey text", R"({"hotkey": "f25"})", "hotkey must be one of F1 to F24, not \"f25\""},
      {"hotkey not text", R"({"hotkey": 12})", "hotkey must be one of F1 to F24, not \"\""},
      {"hotkey held elsewhere", R"({"hotkey": "F11"})",
       "hotkey F11 is in use by another app (grabbed by another program)"},
  };
  shell->headless_shortcut().hold_elsewhere(FunctionKey::F11, "grabbed by another program");
  // The file is compared as text after each refusal, so even a save of the same settings in
  // another layout would fail the test.
  const std::string file = R"({"hotkey": "f9"})";
  for (const auto& c : cases) {
    settings.write_config(file);
    auto answer = set(c.patch);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.body, c.error) << c.name;
    EXPECT_EQ(hotkey().code, FunctionKey::F9) << c.name;
    EXPECT_TRUE(hotkey().registered) << c.name;
    EXPECT_TRUE(registered(FunctionKey::F9)) << c.name;
    EXPECT_FALSE(registered(FunctionKey::F12)) << c.name;
    EXPECT_EQ(settings.read_config(), file) << c.name;
  }
  // Checked once after the loop: none of the six refusals may have sent the event.
  EXPECT_TRUE(shell->events_named("config-changed").empty());
}

TEST_F(SettingsCommands, ARefusedPatchNeverLeavesANewKeyActiveWhenNoneWasBefore) {
  // F9 could not be had at start: nothing is registered.
  ASSERT_TRUE(shell->headless_shortcut().unregister_key(FunctionKey::F9).ok());
  // The slot still names F9 but marks it as not registered: the wanted key is known, yet the app
  // does not have it.
  pilot().registered_hotkey.lock_even_if_poisoned()->registered = false;
  // With F9 held elsewhere, a rollback cannot simply register the old key again. F12 must be let
  // go all the same, and the slot must go back to F9, not registered.
  shell->headless_shortcut().hold_elsewhere(FunctionKey::F9, "taken");
  auto answer = set(R"({"hotkey": "F12", "scheme": "sepia"})");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "'scheme' must be one of [\"system\", \"dark\", \"light\"]");
  EXPECT_FALSE(registered(FunctionKey::F12));
  EXPECT_EQ(hotkey().code, FunctionKey::F9);
  EXPECT_FALSE(hotkey().registered);
}

TEST_F(SettingsCommands, AnUnsavablePatchRollsTheHotkeyBack) {
  // A settings file whose name leaves no room for the temporary file's
  // longer one (names end at 255 bytes), so the save fails.
  const auto long_name = settings.folder() / (std::string(245, 's') + ".json");
  ::setenv("BRINDLE_CONFIG", long_name.c_str(), 1);
  // The name is 245 + 5 = 250 bytes long, so this direct write fits under the limit of 255. A
  // temporary name that adds more than five bytes does not.
  TempSettings::write_file(long_name, "{}");
  auto answer = set(R"({"hotkey": "F12"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "could not save " + long_name.string() + ": File name too long");
  EXPECT_TRUE(registered(FunctionKey::F9));
  EXPECT_FALSE(registered(FunctionKey::F12));
  EXPECT_EQ(hotkey().code, FunctionKey::F9);
  // The failure comes before the real file is touched, so its old text is whole.
  EXPECT_EQ(TempSettings::read_file(long_name), "{}");
}

TEST_F(SettingsCommands, AnUnchangedPatchStillAnnouncesAndAnswers) {
  settings.write_config(R"({"theme": "brindle"})");
  auto answer = set(R"({"theme": "brindle"})");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(settings.read_config(), R"({"theme": "brindle"})");
  EXPECT_EQ(shell->events_named("config-changed").size(), 1u);
  // The answer is the full merged settings, not the patch. It equals the defaults because brindle
  // is the default theme.
  EXPECT_EQ(answer.body, json_compact(defaults_for_pages()));
}

TEST_F(SettingsCommands, ModelOrDeviceEmptiesTheEngineAndStartsALoad) {
  struct Case {
    const char* patch;
    int bootstraps;
  };
  // A patch of the model or the device costs one load. The theme has nothing to do with the
  // engine, so that patch must leave it in place.
  const Case cases[] = {
      {R"({"model": "small"})", 1}, {R"({"device": "cpu"})", 1}, {R"({"theme": "brindle"})", 0}};
  for (const auto& c : cases) {
    // Each pass needs an engine of its own, since the pass before may have emptied the slot.
    auto engine = loaded_engine("cpu", "/m/model.gguf");
    *pilot().engine.lock_even_if_poisoned() = engine;
    // The count of bootstraps runs on through the loop, so only the difference belongs to this
    // patch.
    const int before = record().bootstraps;
    ASSERT_TRUE(set(c.patch).ok) << c.patch;
    EXPECT_EQ(record().bootstraps - before, c.bootstraps) << c.patch;
    const bool emptied = *pilot().engine.lock_even_if_poisoned() == nullptr;
    EXPECT_EQ(emptied, c.bootstraps == 1) << c.patch;
  }
}

TEST_F(SettingsCommands, ThePagesHearOfANewDeviceOnlyOnceTheOldEngineIsGone) {
  std::vector<std::pair<std::size_t, bool>> at_load;  // config-changed events sent, engine present
  // This hook takes the place of the model load and notes what is true at that moment: how many
  // events have gone out and whether an engine is still there.
  background_work(shell)->model_bootstrap = [&](platform::AppHandle) {
    at_load.emplace_back(shell->events_named("config-changed").size(), engine_loaded(pilot()));
  };
  *pilot().engine.lock_even_if_poisoned() = loaded_engine("cpu", "/m/model.gguf");
  ASSERT_TRUE(set(R"({"device": "gpu"})").ok);
  // The single entry {0, false} says that one load started, with no event sent yet and the old
  // engine gone. In the other order, a page that answers the event by asking for the state could
  // still be told of the old engine.
  EXPECT_EQ(at_load, (std::vector<std::pair<std::size_t, bool>>{{0, false}}));
  EXPECT_EQ(shell->events_named("config-changed").size(), 1u);
}

TEST_F(SettingsCommands, WordFixesKeepTheirOrderBetweenThePagesAndTheFile) {
  // A sorted map would put "4" first, and so would a JavaScript object, which lists whole-number
  // keys before the others. The order survives only because the pages get a list of pairs.
  settings.write_config(R"({"replacements": {"git hub": "GitHub", "4": "four"}})");
  auto got = invoke("config_get");
  ASSERT_TRUE(got.ok) << got.body;
  const Json answer = json_parse(got.body).value();
  EXPECT_EQ(answer["config"]["replacements"].dump(), R"([["git hub","GitHub"],["4","four"]])");
  EXPECT_EQ(answer["defaults"], defaults_for_pages());

  // "teh" comes twice: the later text "The" wins, but it stays at the first one's place, ahead of
  // "4".
  auto saved = set(R"({"replacements": [["teh", "the"], ["4", "four"], ["teh", "The"]]})");
  ASSERT_TRUE(saved.ok) << saved.body;
  // The file keeps the word fixes as an object, while the answer and the event below carry them as
  // pairs.
  EXPECT_EQ(json_parse(settings.read_config()).value()["replacements"].dump(),
            R"({"teh":"The","4":"four"})");
  const std::string pairs = R"([["teh","The"],["4","four"]])";
  EXPECT_EQ(json_parse(saved.body).value()["replacements"].dump(), pairs);
  auto changed = shell->events_named("config-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(json_parse(changed[0].payload).value()["replacements"].dump(), pairs);

  // An object as before is kept as it comes; a list of anything but pairs
  // of texts is refused.
  ASSERT_TRUE(set(R"({"replacements": {"py torch": "PyTorch"}})").ok);
  EXPECT_EQ(json_parse(settings.read_config()).value()["replacements"].dump(),
            R"({"py torch":"PyTorch"})");
  // The three wrong shapes are a pair with one half missing, a pair with a number in it, and a
  // plain list of texts.
  for (const char* wrong : {R"([["a"]])", R"([["a", 1]])", R"(["a", "b"])"}) {
    auto refused = set(std::string(R"({"replacements": )") + wrong + "}");
    EXPECT_FALSE(refused.ok) << wrong;
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message and leaves its end open.
    EXPECT_EQ(refused.body.rfind("'replacements' must be the same type as its default", 0), 0u)
        << refused.body;
  }
}

TEST_F(SettingsCommands, APoisonedEngineSlotStillStartsALoad) {
  // The poison stands for a task that failed while it held the engine's lock. A new device must
  // still lead to a load, unlike the hotkey's lock, whose poison refuses the patch.
  pilot().engine.poison_for_test();
  ASSERT_TRUE(set(R"({"device": "auto"})").ok);
  EXPECT_EQ(record().bootstraps, 1);
}

TEST_F(SettingsCommands, HoldKeysAreRebuiltFromTheMergedSettings) {
  // Starting from an empty list makes sure that the keys found below come from the patch.
  set_hold_keys({});
  ASSERT_TRUE(set(R"({"hold_keys": ["fn", "left_option"]})").ok);
  EXPECT_EQ(current_hold_keys(), (std::vector<std::string>{"fn", "left_option"}));
  auto refused = set(R"({"hold_keys": ["shift"]})");
  EXPECT_EQ(refused.body,
            "'hold_keys' must be from [\"fn\", \"right_option\", \"left_option\", "
            "\"right_command\"], not \"shift\"");
  // The refused patch fails before the hold keys are rebuilt, so the two from the accepted patch
  // stay in force.
  EXPECT_EQ(current_hold_keys(), (std::vector<std::string>{"fn", "left_option"}));
}

TEST_F(SettingsCommands, APoisonedHotkeyLockRefusesAHotkeyPatch) {
  pilot().registered_hotkey.poison_for_test();
  // A patch with a good key needs the slot's state, so a poisoned lock ends it with an error.
  EXPECT_EQ(set(R"({"hotkey": "F12"})").body, "poisoned lock: another task failed inside");
  // The lock is still poisoned, yet the answer is about the text: the key's name is checked before
  // the lock matters.
  EXPECT_EQ(set(R"({"hotkey": "f25"})").body, "hotkey must be one of F1 to F24, not \"f25\"");
}

TEST_F(SettingsCommands, ConfigGetWithoutAFileAnswersTheDefaults) {
  auto answer = invoke("config_get");
  ASSERT_TRUE(answer.ok);
  const std::string defaults = json_compact(defaults_for_pages());
  // The answer is compared as text, so the order of path, exists, config and defaults counts too.
  // json_compact gives the path its quotes and escapes.
  EXPECT_EQ(answer.body, R"({"path":)" + json_compact(Json(settings.config().string())) +
                             R"(,"exists":false,"config":)" + defaults + R"(,"defaults":)" +
                             defaults + "}");
}

TEST_F(SettingsCommands, ABrokenFileIsTheAnswerOfTheReadingCommands) {
  settings.write_config("{broken");
  for (const char* command : {"config_get", "settings_state_get"}) {
    auto answer = invoke(command);
    EXPECT_FALSE(answer.ok) << command;
    // A broken file is an error here and does not fall back to the defaults. What follows the
    // colon is left open.
    EXPECT_EQ(answer.body.rfind(settings.config().string() + " is not valid JSON: ", 0), 0u)
        << answer.body;
  }
}

TEST_F(SettingsCommands, SettingsStateNamesTheFixedChoicesAndTheEngine) {
  // The file names a model outside the list, and modelChoices stays the same: the choices do not
  // come from the settings.
  settings.write_config(R"({"model": "whisper"})");
  const std::string path = json_compact(Json(settings.config().string()));
  EXPECT_EQ(
      invoke("settings_state_get").body,
      R"({"modelChoices":["parakeet"],"micName":"Default input","hasEngine":false,"configPath":)" +
          path + "}");
  *pilot().engine.lock_even_if_poisoned() = loaded_engine("CPU", "/m/model.gguf");
  EXPECT_EQ(
      invoke("settings_state_get").body,
      R"({"modelChoices":["parakeet"],"micName":"Default input","hasEngine":true,"configPath":)" +
          path + "}");
}

TEST_F(SettingsCommands, ConfigFileOpenStartsTheOpenerWithThePath) {
  auto answer = invoke("config_file_open");
  EXPECT_EQ(answer.body, "null");
  auto started = shell->headless_desktop().started_programs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, "xdg-open");
  EXPECT_EQ(started[0].arguments, std::vector<std::string>{settings.config().string()});
  shell->headless_desktop().fail_starts("No such file or directory");
  // The error names both the path and the desktop's reason, so the user can still find the file by
  // hand.
  EXPECT_EQ(invoke("config_file_open").body,
            "could not open " + settings.config().string() + ": No such file or directory");
}

TEST_F(SettingsCommands, HotkeyCaptureLetsTheKeyGoOnceAndTakesItBack) {
  // The fixture has already registered F9, so the log is not empty here. Only the calls after this
  // point are compared.
  const std::size_t before = shell->headless_shortcut().log().calls().size();
  EXPECT_EQ(invoke("hotkey_capture", R"({"armed": true})").body, "null");
  EXPECT_EQ(invoke("hotkey_capture", R"({"armed": true})").body, "null");
  EXPECT_FALSE(registered(FunctionKey::F9));
  EXPECT_FALSE(hotkey().registered);
  EXPECT_EQ(invoke("hotkey_capture", R"({"armed": false})").body, "null");
  EXPECT_TRUE(registered(FunctionKey::F9));
  auto calls = shell->headless_shortcut().log().calls();
  // Three commands leave two calls: arming again while the key is already free does not unregister
  // it a second time.
  EXPECT_EQ(
      std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
      (std::vector<std::string>{"unregister F9", "register F9"}));
}

TEST_F(SettingsCommands, HotkeyCaptureReportsAKeyThatCannotBeHadBack) {
  EXPECT_EQ(invoke("hotkey_capture", R"({"armed": true})").body, "null");
  // While the key is let go, another program can take it. Disarming must then report that and not
  // claim success.
  shell->headless_shortcut().hold_elsewhere(FunctionKey::F9, "taken meanwhile");
  auto answer = invoke("hotkey_capture", R"({"armed": false})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "hotkey F9 is in use by another app (taken meanwhile)");
  pilot().registered_hotkey.poison_for_test();
  EXPECT_EQ(invoke("hotkey_capture", R"({"armed": true})").body,
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace wordwhirl
