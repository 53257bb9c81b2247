// Addresses and content types of the app's page scheme.

#include <gtest/gtest.h>

#include "platform/linux/page_scheme.h"

namespace wordwhirl::platform::gtk {
namespace {

TEST(PageSchemeTest, OwnAddressesAreTheSchemeAndHostOnly) {
  struct Case {
    const char* address;
    bool own;
  };
  const Case cases[] = {
      {"wordwhirl://localhost/shell.html", true},
      {"wordwhirl://localhost/pages/home.js?x=1", true},
      {"wordwhirl://localhost", true},
      {"wordwhirl://localhost.evil/shell.html", false},
      {"wordwhirl://localhostx/shell.html", false},
      {"wordwhirl://other/shell.html", false},
      {"https://localhost/shell.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_page_address(c.address), c.own) << c.address;
  // A leading slash is optional in the argument, and the result has exactly one either way.
  EXPECT_EQ(page_address("shell.html"), "wordwhirl://localhost/shell.html");
  EXPECT_EQ(page_address("/bar.html"), "wordwhirl://localhost/bar.html");
}

TEST(PageSchemeTest, ContentTypeFollowsTheFileKind) {
  struct Case {
    const char* path;
    const char* type;
  };
  // A bare name is not an extension: "/js" and "/.js" both fall to the binary default. "LICENSE"
  // has no dot either yet is plain text, so a missing extension alone does not decide the type.
  const Case cases[] = {
      {"/shell.html", "text/html; charset=utf-8"},
      {"/pages/home.js", "text/javascript; charset=utf-8"},
      {"/vendor/sound-synth/index.mjs", "text/javascript; charset=utf-8"},
      {"/tokens.css", "text/css; charset=utf-8"},
      {"/vendor/sound-synth/LICENSE", "text/plain; charset=utf-8"},
      {"/icons/icon.png", "image/png"},
      {"/data.json", "application/json"},
      {"/.js", "application/octet-stream"},
      {"/archive.tar", "application/octet-stream"},
      {"/js", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace wordwhirl::platform::gtk
