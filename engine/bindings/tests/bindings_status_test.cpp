// Every engine status turned into its error kind, message and display text,
// with the real engine's own status texts.

#include <gtest/gtest.h>

#include "bindings/bindings_error.h"
#include "bindings/engine_library.h"
#include "stub_engine.h"

namespace wordwhirl::bindings {
namespace {

// Checks how a numeric engine status becomes an error with a kind, a message and a display text.
// The table drives error_from_status against the real engine, so a changed status text or mapping
// shows up as a failing row. The stub then supplies what the real engine does not, a status with
// no text, and the last test builds errors by hand for kinds that no status in the table leads to.
struct StatusCase {
  std::int32_t status;
  const char* engine_text;
  ErrorKind kind;
  const char* display_prefix;
};

// The rows run from 0 to 21, followed by 22 and -1 as values outside the known range on both
// sides. Several statuses may share a kind: 4, 5 and 6 all become LoadFailed, so only the message
// tells them apart. A row with an empty prefix shows its message unchanged.
const StatusCase kStatuses[] = {
    {0, "ok", ErrorKind::Other, ""},
    {1, "invalid argument", ErrorKind::InvalidArgument, "invalid argument: "},
    {2, "not implemented", ErrorKind::NotImplemented, "not implemented by this model: "},
    {3, "file not found", ErrorKind::FileNotFound, "model file not found: "},
    {4, "gguf load error", ErrorKind::LoadFailed, "model load failed: "},
    {5, "unsupported architecture", ErrorKind::LoadFailed, "model load failed: "},
    {6, "unsupported variant", ErrorKind::LoadFailed, "model load failed: "},
    {7, "out of memory", ErrorKind::OutOfMemory, "out of memory: "},
    {8, "backend error", ErrorKind::Backend, "backend error: "},
    {9, "sample rate mismatch", ErrorKind::InvalidArgument, "invalid argument: "},
    {10, "unsupported language", ErrorKind::Unsupported, "unsupported request: "},
    {11, "unsupported task", ErrorKind::Unsupported, "unsupported request: "},
    {12, "unsupported timestamp granularity", ErrorKind::Unsupported, "unsupported request: "},
    {13, "aborted by callback", ErrorKind::Aborted, "operation aborted: "},
    {14, "caller-owned struct missing or has bad struct_size", ErrorKind::AbiMismatch,
     "ABI struct-size mismatch: "},
    {15, "model does not support runtime PNC control (reserved; not currently returned)",
     ErrorKind::Unsupported, "unsupported request: "},
    {16, "model does not support runtime ITN control (reserved; not currently returned)",
     ErrorKind::Unsupported, "unsupported request: "},
    {17, "input audio too long for model context", ErrorKind::InputTooLong, "input too long: "},
    {18, "output truncated: decode hit the context/generation cap before end-of-stream",
     ErrorKind::OutputTruncated, "output truncated before end-of-stream: "},
    {19, "output repetition: decode stopped when the output began repeating itself",
     ErrorKind::OutputRepetition, "output began repeating before end-of-stream: "},
    {20, "model does not serve the requested role", ErrorKind::UnsupportedRole,
     "unsupported role: "},
    {21, "input audio too short", ErrorKind::InputTooShort, "input too short: "},
    {22, "unknown status", ErrorKind::Other, ""},
    {-1, "unknown status", ErrorKind::Other, ""},
};

TEST(ErrorFromStatus, MapsEveryStatusOfTheRealEngine) {
  auto library = EngineLibrary::open(REAL_ENGINE_PATH);
  ASSERT_TRUE(library) << library.error().display_text();
  for (const auto& c : kStatuses) {
    SCOPED_TRACE(c.status);
    const auto error = error_from_status((*library)->api(), c.status, "run");
    // For status 3 this gives "run: file not found (status 3)", and the display text puts "model
    // file not found: " in front of it.
    const std::string message =
        std::string("run: ") + c.engine_text + " (status " + std::to_string(c.status) + ")";
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.display_text(), c.display_prefix + message);
    // Even 13, 18 and 19 carry no partial transcript at this point: the function is given a status
    // and a context, but no session to read a result from.
    EXPECT_FALSE(error.partial.has_value());
  }
}

TEST(ErrorFromStatus, LeavesOutAnEmptyContextAndNamesAStatusWithoutText) {
  auto stub = stub::open_stub_engine();
  const auto& api = stub.library->api();
  // With an empty context the colon and space go too, so the message starts with the status text.
  EXPECT_EQ(error_from_status(api, 3, "").message, "file not found (status 3)");
  EXPECT_EQ(error_from_status(api, 3, "load /m.gguf").display_text(),
            "model file not found: load /m.gguf: file not found (status 3)");
  // Set only after the checks above, which need the texts. From here auralis_status_string returns
  // null, and "status 8" takes the place of the text; the number in brackets is still added, so it
  // appears twice.
  stub.control->null_status_texts = true;
  EXPECT_EQ(error_from_status(api, 8, "session init").message, "session init: status 8 (status 8)");
  EXPECT_EQ(error_from_status(api, 8, "").message, "status 8 (status 8)");
}

TEST(BindingsError, KindsOutsideTheStatusTableHaveTheirOwnPrefixes) {
  const std::pair<ErrorKind, const char*> cases[] = {
      {ErrorKind::VersionMismatch, "native library version mismatch: m"},
      {ErrorKind::InteriorNul, "string contains an interior NUL byte: m"},
      {ErrorKind::Busy, "model busy: m"},
      {ErrorKind::Other, "m"},
  };
  // The extra parentheses around the expression are needed: the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  for (const auto& [kind, display] : cases)
    EXPECT_EQ((bindings_error{kind, "m", std::nullopt}.display_text()), display);
}

}  // namespace
}  // namespace wordwhirl::bindings
