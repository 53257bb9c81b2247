// Opening models and sessions through the bindings: what the engine is
// asked, paths refused before it is asked, and failed loads and sessions.

#include <gtest/gtest.h>

#include "bindings/open_model.h"
#include "stub_engine.h"

namespace wordwhirl::bindings {
namespace {

using namespace std::string_literals;

// Gives each test a freshly opened stub engine, whose control object sets the statuses to return
// and records the calls made.
class OpenModel : public ::testing::Test {
 protected:
  void SetUp() override { stub_ = stub::open_stub_engine(); }
  // Returns a copy made under the mutex, so the caller can examine it without holding the lock.
  std::vector<std::string> load_paths() {
    std::lock_guard lock(stub_.control->mutex);
    return stub_.control->load_paths;
  }

  stub::StubEngine stub_;
};

TEST_F(OpenModel, HandsTheEngineThePathAndTheOptions) {
  // An arbitrary address that the test only compares, to show that the device pointer arrives
  // unchanged.
  auto* device = reinterpret_cast<ggml_backend_device*>(0x1000);
  const struct {
    ModelOptions options;
    std::int32_t backend;  // what the engine must see
  } cases[] = {
      {{nullptr, false, Backend::Auto}, AURALIS_BACKEND_AUTO},
      {{nullptr, true, Backend::Cpu}, AURALIS_BACKEND_CPU},
      {{device, false, Backend::Vulkan}, AURALIS_BACKEND_VULKAN},
      {{nullptr, false, Backend::Metal}, AURALIS_BACKEND_METAL},
      {{nullptr, false, Backend::CpuAccel}, AURALIS_BACKEND_CPU_ACCEL},
      {{nullptr, false, Backend::Cuda}, AURALIS_BACKEND_CUDA},
      {{nullptr, false, Backend::Rocm}, AURALIS_BACKEND_ROCM},
  };
  for (const auto& [options, backend] : cases) {
    SCOPED_TRACE(backend);
    auto model = open_model_with(stub_.library, "/models/m\xC3\xA9.gguf", options);
    ASSERT_TRUE(model) << model.error().display_text();
    // Declared after the model, so at the end of each pass the mutex is released before the model
    // is freed.
    std::lock_guard lock(stub_.control->mutex);
    EXPECT_EQ(stub_.control->load_paths.back(), "/models/m\xC3\xA9.gguf");
    const auto& seen = stub_.control->load_params;
    EXPECT_EQ(seen.struct_size, sizeof(auralis_model_params));
    EXPECT_EQ(seen.backend, backend);
    EXPECT_EQ(seen.device, options.device);
    EXPECT_EQ(seen.no_mmap, options.no_mmap);
  }
}

// In the first path E9 announces three bytes but a dot follows, so that one byte becomes U+FFFD.
// In the second, nine characters precede the zero byte, hence position 9; the s suffix keeps the
// text from ending there.
TEST_F(OpenModel, RefusesPathsTheEngineCannotTakeBeforeAskingIt) {
  struct Case {
    std::string path;
    ErrorKind kind;
    std::string display;
  };
  const Case cases[] = {
      {"/models/m\xE9.gguf", ErrorKind::InvalidArgument,
       "invalid argument: non-UTF-8 path: /models/m\xEF\xBF\xBD.gguf"},
      {"/models/m\0.gguf"s, ErrorKind::InteriorNul,
       "string contains an interior NUL byte: nul byte found in provided data at position: 9"},
  };
  for (const auto& c : cases) {
    const auto model = open_model_with(stub_.library, c.path, {});
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind, c.kind);
    EXPECT_EQ(model.error().display_text(), c.display);
  }
  // Both refusals must come before model_load_file, so the stub has recorded no path.
  EXPECT_TRUE(load_paths().empty());
}

// The expected text joins the kind's prefix, the context "load" with the path, the engine's
// wording and the status number.
TEST_F(OpenModel, NamesThePathOfAFailedLoad) {
  stub_.control->load_status = AURALIS_STATUS_FILE_NOT_FOUND;
  const auto model = open_model_with(stub_.library, "/models/gone.gguf", {});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().display_text(),
            "model file not found: load /models/gone.gguf: file not found (status 3)");
  EXPECT_TRUE(stub_.control->events.empty());  // nothing to free
}

// open_session receives its own share of the model and drops it on failure. The test's share
// remains, so model_free is recorded only after the reset, and exactly once.
TEST_F(OpenModel, AFailedSessionLeavesTheModelToItsOwner) {
  auto model = stub::make_model(stub_.library);
  stub_.control->session_status = AURALIS_STATUS_OUT_OF_MEMORY;
  const auto session = open_session(model);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().display_text(),
            "out of memory: session init: out of memory (status 7)");
  EXPECT_TRUE(stub_.control->events.empty());
  model.reset();
  EXPECT_EQ(stub_.control->events, std::vector<std::string>{"model_free"});
}

// Opening the real library also shows that it has every entry point the bindings bind. The stub is
// not involved, so the wording and number of status 3 come from the engine itself.
TEST(OpenModelWithTheRealEngine, ReportsAMissingFile) {
  auto engine = EngineLibrary::open(REAL_ENGINE_PATH);
  ASSERT_TRUE(engine) << engine.error().display_text();
  const auto model =
      open_model_with(*engine, "/nonexistent/parakeet.gguf", {nullptr, false, Backend::Cpu});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind, ErrorKind::FileNotFound);
  EXPECT_EQ(model.error().message, "load /nonexistent/parakeet.gguf: file not found (status 3)");
}

TEST(OpenModelInProcess, LoadsThroughTheCheckedEngine) {
  auto stub = stub::open_stub_engine();
  // Must come before the first open_model in the process, because process_engine keeps its first
  // outcome. The tests above pass their engine in directly and do not touch that stored outcome.
  set_engine_library_path(STUB_ENGINE_PATH);
  auto model = open_model("/models/m.gguf", {});
  ASSERT_TRUE(model) << model.error().display_text();
  auto session = open_session(*model);
  ASSERT_TRUE(session) << session.error().display_text();
  // An empty request exercises the null language and null vocabulary list. The session is
  // destroyed before the model variable, in reverse order of declaration.
  EXPECT_TRUE(session_run(*session, {}, std::vector<float>(160, 0.0f)));
}

}  // namespace
}  // namespace wordwhirl::bindings
