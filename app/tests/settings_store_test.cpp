// The settings file: defaults, where the file is, loading, merging, checking
// a patch and saving it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/json_writer.h"
#include "config/settings_store.h"
#include "temp_settings.h"

namespace wordwhirl {
namespace {

using testing::TempSettings;

// Exercises the settings functions on real files in temporary folders, from the defaults through
// loading and patch checks to saving. config_read() takes no path, so the tests rely on
// TempSettings to point the lookup at its own file, while config_load() and config_apply_patch()
// get the path passed in. Expected results are mostly exact texts, so key order, number format and
// wording are part of what is tested. This helper takes the parsed value without a check and
// therefore needs valid JSON.
Json parse(const std::string& text) { return json_parse(text).value(); }

// The defaults as compact text, which also fixes their order and number format. A new key changes
// this text, the counts 25 and 26 in the tests below and, if it goes before "hud", the index 18.
constexpr const char* kDefaults =
    R"({"model":"small","hotkey":"f9","autotype":true,"device":"auto","compute_type":"float16",)"
    R"("language":"en","samplerate":16000,"vocabulary":["GitHub","PyTorch"],)"
    R"("replacements":{"git hub":"GitHub","py torch":"PyTorch"},"strip_fillers":true,)"
    R"("filler_words":["um","umm","uh","uhh","erm"],"sound_cues":true,"toggle_mode":false,)"
    R"("history_max":200,"app_profiles":{},"enhance_mode":"off","enhance_endpoint":"",)"
    R"("enhance_model":"","hud":true,"hud_idle_visible":true,"hud_idle_hide_s":8,)"
    R"("theme":"brindle","scheme":"dark","onboarded":false,"hold_keys":[]})";

TEST(SettingsDefaults, AreTheTwentyFiveKeysInOrder) {
  EXPECT_EQ(json_compact(config_defaults()), kDefaults);
  EXPECT_EQ(config_defaults().size(), 25u);
}

TEST(SettingsPath, FollowsBrindleConfigElseBesideTheExecutable) {
  // The link names the running test program, so the expected path does not depend on the working
  // directory.
  auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "config.json";
  ::unsetenv("BRINDLE_CONFIG");
  EXPECT_EQ(config_path(), beside);
  ::setenv("BRINDLE_CONFIG", "relative/settings.json", 1);
  // A relative path comes back as it was given, not made absolute.
  EXPECT_EQ(config_path(), std::filesystem::path("relative/settings.json"));
  ::setenv("BRINDLE_CONFIG", "bad\xff.json", 1);
  // The byte 0xFF cannot occur in UTF-8; a variable holding such a path is treated like one that
  // is not set.
  EXPECT_EQ(config_path(), beside);
  ::unsetenv("BRINDLE_CONFIG");
}

TEST(SettingsRead, WithoutAFileGivesTheDefaults) {
  TempSettings settings;
  EXPECT_EQ(json_compact(config_read()), kDefaults);
  // config_load() returns just what the file holds, so a missing file is a success with an empty
  // object; the defaults are added by config_read().
  EXPECT_EQ(config_load(settings.config()).value(), Json::object());
}

TEST(SettingsRead, FileValuesStandInPlaceAndUnknownKeysFollow) {
  TempSettings settings;
  settings.write_config(R"({"extra": 1, "hud": false, "theme": 7})");
  Json merged = config_read();
  // The 25 defaults plus "extra"; the other two keys replace values that are already there.
  ASSERT_EQ(merged.size(), 26u);
  // "hud" is the 19th default, hence index 18. It keeps that place although the file names it
  // second, after the unknown key.
  auto hud = std::next(merged.begin(), 18);
  EXPECT_EQ(hud.key(), "hud");
  EXPECT_EQ(hud.value(), false);
  EXPECT_EQ(merged["theme"], 7) << "a value of another type stands unchanged";
  EXPECT_EQ(std::prev(merged.end()).key(), "extra");
  // Undoing the three differences must give the default text again, which shows that the other 23
  // entries and their order were not disturbed.
  merged.erase("extra");
  merged["hud"] = true;
  merged["theme"] = "brindle";
  EXPECT_EQ(json_compact(merged), kDefaults);
}

TEST(SettingsLoad, ReportsWhyAFileCannotBeUsed) {
  TempSettings settings;
  const std::string path = settings.config().string();
  // The third text is well formed, but 1e400 is beyond the range of a double and counts as invalid
  // JSON. The last two parse, yet their top level is not an object.
  const struct {
    const char* bytes;
    // Only the start is fixed, because the JSON parser's own description follows it.
    std::string message_start;
  } cases[] = {
      {"", path + " is not valid JSON: "},
      {"{\"hud\": }", path + " is not valid JSON: "},
      {"{\"n\": 1e400}", path + " is not valid JSON: "},
      {"[1, 2]", path + " is not a JSON object"},
      {"\"text\"", path + " is not a JSON object"},
  };
  for (const auto& c : cases) {
    settings.write_config(c.bytes);
    auto loaded = config_load(settings.config());
    ASSERT_FALSE(loaded.ok()) << c.bytes;
    // Searching backwards from position 0 can match nowhere but at the start, so a result of 0
    // means the message has this prefix.
    EXPECT_EQ(loaded.error().rfind(c.message_start, 0), 0u) << loaded.error();
    // The same file read through config_read() gives no error, just the defaults.
    EXPECT_EQ(json_compact(config_read()), kDefaults);
  }
}

TEST(SettingsLoad, AFolderInPlaceOfTheFileCannotBeRead) {
  TempSettings settings;
  // Reading a directory fails with EISDIR, whose system text ends the expected message.
  std::filesystem::create_directory(settings.config());
  auto loaded = config_load(settings.config());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "could not read " + settings.config().string() + ": Is a directory");
}

struct PatchCase {
  const char* patch;
  const char* error;  // empty: accepted
};

TEST(SettingsPatch, EntryChecksGiveTheFirstFailure) {
  // The type check goes by JSON kind: 2.5 passes for the default 8 because both are numbers, and
  // -1 passes since no range is checked, but null does not. In "hold_keys" the first bad element
  // is quoted, and one that is not a string, such as 5, is shown as "". With two bad entries the
  // one that comes first in the patch is reported.
  const PatchCase cases[] = {
      {R"({"nope": 1})", "unknown setting 'nope'"},
      {R"({"hud": "yes"})", "'hud' must be the same type as its default (true)"},
      {R"({"hud_idle_hide_s": null})",
       "'hud_idle_hide_s' must be the same type as its default (8)"},
      {R"({"model": 5})", "'model' must be the same type as its default (\"small\")"},
      {R"({"vocabulary": "x"})",
       "'vocabulary' must be the same type as its default ([\"GitHub\",\"PyTorch\"])"},
      {R"({"replacements": []})",
       "'replacements' must be the same type as its default ({\"git hub\":\"GitHub\",\"py "
       "torch\":\"PyTorch\"})"},
      {R"({"app_profiles": 1})", "'app_profiles' must be the same type as its default ({})"},
      {R"({"scheme": "blue"})", "'scheme' must be one of [\"system\", \"dark\", \"light\"]"},
      {R"({"theme": "x"})", "'theme' must be one of [\"brindle\", \"linear-precision\"]"},
      {R"({"hold_keys": ["fn", 5]})",
       "'hold_keys' must be from [\"fn\", \"right_option\", \"left_option\", \"right_command\"], "
       "not \"\""},
      {R"({"hold_keys": ["caps\"lock"]})",
       "'hold_keys' must be from [\"fn\", \"right_option\", \"left_option\", \"right_command\"], "
       "not \"caps\\\"lock\""},
      {R"({"hud": "x", "nope": 1})", "'hud' must be the same type as its default (true)"},
      {R"({"hud_idle_hide_s": 2.5})", ""},
      {R"({"samplerate": -1})", ""},
      {R"({"scheme": "light", "theme": "linear-precision", "hold_keys": ["fn", "right_command"]})",
       ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto checked = config_validate_patch(parse(c.patch));
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error) << c.patch;
  }
}

TEST(SettingsPatch, HotkeyRuleAcceptsF1ToF24InAnyCaseAndBlanks) {
  // A patch without "hotkey" passes. Blanks around the key are skipped, the no-break space (bytes
  // C2 A0) included, but not inside it, and a leading zero as in "f09" is refused. The message
  // quotes the text untrimmed, and a value that is not a string as "". The literal with the
  // no-break space is split in two because "F24" would otherwise be read as more digits of the
  // \xA0 escape.
  const PatchCase cases[] = {
      {R"({"hotkey": "F9"})", ""},
      {R"({"hotkey": " f12\t"})", ""},
      {"{\"hotkey\": \"\xC2\xA0"
       "F24\"}",
       ""},
      {R"({"hotkey": "f1"})", ""},
      {R"({"model": "x"})", ""},
      {R"({"hotkey": "f25"})", "hotkey must be one of F1 to F24, not \"f25\""},
      {R"({"hotkey": "F 9"})", "hotkey must be one of F1 to F24, not \"F 9\""},
      {R"({"hotkey": "f0"})", "hotkey must be one of F1 to F24, not \"f0\""},
      {R"({"hotkey": "f09"})", "hotkey must be one of F1 to F24, not \"f09\""},
      {R"({"hotkey": " F99 "})", "hotkey must be one of F1 to F24, not \" F99 \""},
      {R"({"hotkey": ""})", "hotkey must be one of F1 to F24, not \"\""},
      {R"({"hotkey": 9})", "hotkey must be one of F1 to F24, not \"\""},
      {R"({"hotkey": "a\"b\\c\n"})", "hotkey must be one of F1 to F24, not \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : cases) {
    auto checked = config_check_hotkey(parse(c.patch));
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error) << c.patch;
  }
}

TEST(SettingsPatch, ParseHotkeyNamesTheKey) {
  EXPECT_EQ(parse_hotkey("f9"), platform::FunctionKey::F9);
  EXPECT_EQ(parse_hotkey(" F10 "), platform::FunctionKey::F10);
  EXPECT_EQ(parse_hotkey("F24"), platform::FunctionKey::F24);
  // A letter without a number and a number after another letter both give no key.
  EXPECT_EQ(parse_hotkey("f"), std::nullopt);
  EXPECT_EQ(parse_hotkey("g9"), std::nullopt);
}

TEST(SettingsSave, FirstPatchOfAMissingFileWritesOnlyThatKey) {
  TempSettings settings;
  auto merged = config_apply_patch(settings.config(), parse(R"({"hotkey": "F8"})"));
  ASSERT_TRUE(merged.ok()) << merged.error();
  // The file gets the patched key alone, while the returned object is the full set of 25 with the
  // defaults filled in. Defaults that were not chosen by the user thus stay out of the file.
  EXPECT_EQ(settings.read_config(), "{\n  \"hotkey\": \"F8\"\n}");
  EXPECT_EQ((*merged)["hotkey"], "F8");
  EXPECT_EQ(merged->size(), 25u);
  // No temporary file may be left beside the settings after a save.
  EXPECT_EQ(settings.file_names(), std::set<std::string>{"config.json"});
}

TEST(SettingsSave, APatchEqualToTheFileLeavesItUntouched) {
  TempSettings settings;
  // The uneven spacing is deliberate: the writer would lay the file out differently, so a needless
  // save would show in the text.
  const std::string original = "{\"hud\":false,  \"hud_idle_hide_s\": 8}";
  settings.write_config(original);
  struct stat before {};
  ASSERT_EQ(::stat(settings.config().c_str(), &before), 0);
  auto merged =
      config_apply_patch(settings.config(), parse(R"({"hud_idle_hide_s": 8, "hud": false})"));
  ASSERT_TRUE(merged.ok()) << merged.error();
  struct stat after {};
  ASSERT_EQ(::stat(settings.config().c_str(), &after), 0);
  // A save that puts a new file in place of the old one would change the inode, even with the same
  // bytes. The patch names the two keys in the opposite order, so order does not count as a
  // difference.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(settings.read_config(), original);
  EXPECT_EQ((*merged)["hud"], false);
}

struct SaveCase {
  const char* file;  // nullptr: no file
  const char* patch;
  // The exact bytes of the file afterwards, not the merged settings.
  const char* written;
};

TEST(SettingsSave, WritesChangedEntriesInPlaceAndNewOnesAtTheEnd) {
  // A change from 8 to 8.0 is written, as the number kinds differ, and so is a value equal to its
  // default when the file lacks it. "theme" keeps its place between "a" and "z", and "onboarded"
  // goes to the end. Text outside ASCII is escaped, so the microphone, U+1F3A4, becomes the pair
  // d83c dfa4. The last patch merely reorders the keys of a nested object, which is no change, so
  // the file keeps its one-line layout.
  const SaveCase cases[] = {
      {R"({"hud_idle_hide_s": 8})", R"({"hud_idle_hide_s": 8.0})",
       "{\n  \"hud_idle_hide_s\": 8.0\n}"},
      {nullptr, R"({"hud_idle_hide_s": 2.5})", "{\n  \"hud_idle_hide_s\": 2.5\n}"},
      {nullptr, R"({"hud": true})", "{\n  \"hud\": true\n}"},
      {R"({"a": 1, "theme": "brindle", "z": 2})",
       R"({"onboarded": true, "theme": "linear-precision"})",
       "{\n  \"a\": 1,\n  \"theme\": \"linear-precision\",\n  \"z\": 2,\n  \"onboarded\": true\n}"},
      {nullptr, R"({"vocabulary": ["café", "🎤"]})",
       "{\n  \"vocabulary\": [\n    \"caf\\u00e9\",\n    \"\\ud83c\\udfa4\"\n  ]\n}"},
      {R"({"replacements": {"a": "b", "c": "d"}})", R"({"replacements": {"c": "d", "a": "b"}})",
       R"({"replacements": {"a": "b", "c": "d"}})"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that nullptr really means there is no file.
    TempSettings settings;
    if (c.file) settings.write_config(c.file);
    auto merged = config_apply_patch(settings.config(), parse(c.patch));
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(settings.read_config(), c.written) << c.patch;
  }
}

TEST(SettingsSave, NonAsciiTextReadsBackAsWritten) {
  TempSettings settings;
  ASSERT_TRUE(
      config_apply_patch(settings.config(), parse(R"({"vocabulary": ["café", "🎤", "x\u007fy"]})"))
          .ok());
  // The file holds escapes, so this comparison shows that they decode to the same text, the
  // control character U+007F included.
  EXPECT_EQ(config_read()["vocabulary"], parse(R"(["café", "🎤", "x\u007fy"])"));
}

TEST(SettingsSave, ABrokenFileIsReportedAndNotOverwritten) {
  TempSettings settings;
  settings.write_config("[1]");
  auto merged = config_apply_patch(settings.config(), parse(R"({"hud": false})"));
  ASSERT_FALSE(merged.ok());
  // The patch has to be merged into what the file holds, so a failed load ends the save with the
  // load's own error before anything is written.
  EXPECT_EQ(merged.error(), settings.config().string() + " is not a JSON object");
  EXPECT_EQ(settings.read_config(), "[1]");
}

TEST(SettingsSave, AFileTooDeepOrTooLongToQuoteIsReportedBrieflyAndKept) {
  // 100000 nested objects with matching braces: well formed, and refused for its depth alone.
  // Going through it by plain recursion could exhaust the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  // The string is never closed, so the parser meets the end of the text with ten million
  // characters in hand, which the message must not repeat.
  const std::string cut_off = "{\"vocabulary\": [\"" + std::string(10'000'000, 'x');
  for (const std::string& bytes : {deep, cut_off}) {
    TempSettings settings;
    settings.write_config(bytes);
    auto loaded = config_load(settings.config());
    ASSERT_FALSE(loaded.ok());
    // The log shows at most 300 characters, so a failure here does not print megabytes.
    EXPECT_EQ(loaded.error().rfind(
                  settings.config().string() + " is not valid JSON: parse error at line 1", 0),
              0u)
        << loaded.error().substr(0, 300);
    // Beyond the path the message may have fewer than 200 bytes, whatever the size of the file.
    EXPECT_LT(loaded.error().size(), settings.config().string().size() + 200)
        << "the banner quotes too much";
    EXPECT_EQ(json_compact(config_read()), kDefaults);
    auto merged = config_apply_patch(settings.config(), parse(R"({"hud": false})"));
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error(), loaded.error());
    EXPECT_EQ(settings.read_config(), bytes) << "an unreadable file was overwritten";
  }
}

TEST(SettingsSave, AMissingFolderReadsAsDefaultsAndFailsToSave) {
  TempSettings settings;
  // The folder "missing" is not created. Reading treats that like a missing file, but saving does
  // not make the folder and reports the system's error.
  const auto path = settings.folder() / "missing" / "config.json";
  ::setenv("BRINDLE_CONFIG", path.c_str(), 1);
  EXPECT_EQ(json_compact(config_read()), kDefaults);
  auto merged = config_apply_patch(path, parse(R"({"hud": false})"));
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error(), "could not save " + path.string() + ": No such file or directory");
}

}  // namespace
}  // namespace wordwhirl
