// Clean-up of recognised text: one table with the default settings, and the
// cases where a setting changes or disables a step.
#include "text/clean_up.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::ordered_json;
using wordwhirl::clean_up_text;

ordered_json default_settings() {
  return ordered_json::parse(R"({
        "strip_fillers": true,
        "filler_words": ["um", "umm", "uh", "uhh", "erm"],
        "replacements": {"git hub": "GitHub", "py torch": "PyTorch"}
    })");
}

struct Case {
  const char* recognised;
  const char* cleaned;
};

TEST(CleanUp, DefaultSettingsTable) {
  const Case cases[] = {
      {"Um, so I think, uh, it works.", "So I think, it works."},
      {"I like git hub and PY TORCH", "I like GitHub and PyTorch"},
      {"umbrella hummus", "Umbrella hummus"},
      {"hello , world !", "Hello, world!"},
      {"Uh. Um.", ""},
      {"élan vital", "élan vital"},
      {"so umm this is it", "So this is it"},
      {"it works erm", "It works"},
      {"Git Hub rocks", "GitHub rocks"},
      {"githubby git hubs", "Githubby git hubs"},
      {"  tabs\tand\n\nnewlines  ", "Tabs and newlines"},
      {"über uh café", "über café"},
      {"3 apples", "3 apples"},
      {"wait ? what", "Wait? what"},
      {"two\u00a0\u2003spaces", "Two spaces"},
      // U+180E is no white space since Unicode 6.3.
      {"a\u180Eb", "A\u180Eb"},
      {"\u180Eum ok\u180E", "\u180Eok\u180E"},
      {"um\u2028\u2029ok\u3000.", "Ok."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_up_text(c.recognised, default_settings()), c.cleaned) << c.recognised;
  }
}

TEST(CleanUp, SettingsChangeTheSteps) {
  ordered_json keep_fillers = default_settings();
  keep_fillers["strip_fillers"] = false;
  EXPECT_EQ(clean_up_text("um hello", keep_fillers), "Um hello");

  ordered_json wrong_type = default_settings();
  wrong_type["strip_fillers"] = "yes";
  wrong_type["replacements"] = ordered_json::array({"git hub"});
  EXPECT_EQ(clean_up_text("um git hub", wrong_type), "Um git hub");

  ordered_json odd_words = default_settings();
  odd_words["filler_words"] = ordered_json::array({"", 7, "a.b", "(x"});
  // The dot and the bracket are literal, not pattern syntax; "(x" starts
  // with a non-word character, so the word boundary before it never holds.
  EXPECT_EQ(clean_up_text("say a.b now axb (x done", odd_words), "Say now axb (x done");

  ordered_json dollars = default_settings();
  dollars["replacements"] = ordered_json::parse(R"({"price": "$1 each", "": "x", "n": 5})");
  EXPECT_EQ(clean_up_text("the price", dollars), "The $1 each");

  EXPECT_EQ(clean_up_text("um hello", ordered_json::array()), "Um hello");
}

TEST(CleanUp, ReplacementsApplyInOrderOnEachOthersOutput) {
  ordered_json settings = default_settings();
  settings["replacements"] =
      ordered_json::parse(R"({"alpha": "beta gamma", "beta gamma": "delta", "c++": "C++"})");
  EXPECT_EQ(clean_up_text("alpha", settings), "Delta");
  // A phrase ending in a non-word character needs a word character after it.
  EXPECT_EQ(clean_up_text("c++ end", settings), "C++ end");
  EXPECT_EQ(clean_up_text("c++x", settings), "C++x");
}

TEST(CleanUp, InvalidUtf8IsReturnedWithoutCrashing) {
  const std::string broken = "caf\xc3 um";
  EXPECT_FALSE(clean_up_text(broken, default_settings()).empty());
}

TEST(CleanUp, WordsThatStartOrEndInACombiningMarkMatchWhole) {
  // "cafe" + U+0301 is café typed in decomposed form; "अरे" and "है" end in
  // Devanagari vowel signs.
  const std::string decomposed_cafe = "cafe\u0301";
  ordered_json settings = default_settings();
  settings["filler_words"] = ordered_json::array({"अरे", "\u0301ah"});
  settings["replacements"] = ordered_json::object({{decomposed_cafe, "Café"}, {"है", "hai"}});
  const Case cases[] = {
      {"अरे, यह ठीक है", "यह ठीक hai"},
      {"meet at the cafe\u0301, then", "Meet at the Café, then"},
      {"cafe\u0301s stay", "Cafe\u0301s stay"},  // inside a longer word
      {"x\u0301ah stays", "X\u0301ah stays"},    // a mark after a letter joins the word
      {"अरेबा stays", "अरेबा stays"},              // a longer Devanagari word
      {"um, so", "Um, so"},                      // the defaults are replaced here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_up_text(c.recognised, settings), c.cleaned) << c.recognised;
  }
}

TEST(CleanUp, InvalidUtf8IsReplacedAndStillCleanedUp) {
  const std::string broken = "caf\xc3 um  git hub\xff ,done";
  EXPECT_EQ(clean_up_text(broken, default_settings()), "Caf\xEF\xBF\xBD GitHub\xEF\xBF\xBD,done");
}

}  // namespace
