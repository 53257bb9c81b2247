// What the bindings report of a loaded model: the languages it lists and the
// backend that runs it, in owned texts.

#include <gtest/gtest.h>

#include "bindings/shared_model.h"
#include "stub_engine.h"

namespace wordwhirl::bindings {
namespace {

// Changes the facts the stub engine reports and checks what model_languages and backend_name make
// of them. Each test opens the stub and makes a model, then sets the control record, which the
// stub consults afresh on each call.
class SharedModelFacts : public ::testing::Test {
 protected:
  void SetUp() override { stub_ = stub::open_stub_engine(); }

  stub::StubEngine stub_;
};

TEST_F(SharedModelFacts, ListsTheModelsLanguagesAsOwnedUtf8) {
  // The last case holds a byte that is invalid in UTF-8. It is replaced by U+FFFD, and the valid
  // letters on both sides stay.
  const struct {
    std::vector<std::string> listed;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}},
      {{"en", "de", "pt-BR"}, {"en", "de", "pt-BR"}},
      {{"x\xFFy"}, {"x\xEF\xBF\xBDy"}},
  };
  auto model = stub::make_model(stub_.library);
  // One model serves all cases, so a language list remembered from the first call would fail the
  // second case.
  for (const auto& c : cases) {
    stub_.control->languages = c.listed;
    auto languages = model_languages(*model);
    ASSERT_TRUE(languages) << languages.error().display_text();
    EXPECT_EQ(*languages, c.expected);
  }
}

TEST_F(SharedModelFacts, ARefusedCapabilitiesCallIsAnError) {
  auto model = stub::make_model(stub_.library);
  stub_.control->capabilities_status = AURALIS_STATUS_INVALID_ARGUMENT;
  const auto languages = model_languages(*model);
  ASSERT_FALSE(languages);
  EXPECT_EQ(languages.error().kind, ErrorKind::InvalidArgument);
  // The context "capabilities" stands before the engine's status text, as "run" does for a failed
  // run.
  EXPECT_EQ(languages.error().message, "capabilities: invalid argument (status 1)");
}

TEST_F(SharedModelFacts, NamesTheBackendTheEngineReports) {
  auto model = stub::make_model(stub_.library);
  // An empty name is passed on as an empty text and is not treated as an error.
  for (const std::string name : {"CPU", "Vulkan0", ""}) {
    stub_.control->backend_name = name;
    EXPECT_EQ(backend_name(*model), name);
  }
}

}  // namespace
}  // namespace wordwhirl::bindings
