/*
 * Turns the engine's status numbers into the bindings' own errors, and those errors into text for
 * display. A status picks its kind from a fixed table, while the message joins the caller's
 * context, the engine's wording and the number itself. The prefix that belongs to a kind stays out
 * of the stored message and is put in front only when the error is displayed.
 */
#include "bindings/bindings_error.h"

#include <array>

#include "bindings/c_text.h"
#include "bindings/engine_library.h"

namespace wordwhirl::bindings {
namespace {

// Indexed by status 0 to 21.
constexpr std::array<ErrorKind, 22> kKindOfStatus = {
    ErrorKind::Other,             // 0 ok
    ErrorKind::InvalidArgument,   // 1
    ErrorKind::NotImplemented,    // 2
    ErrorKind::FileNotFound,      // 3
    ErrorKind::LoadFailed,        // 4 gguf load error
    ErrorKind::LoadFailed,        // 5 unsupported architecture
    ErrorKind::LoadFailed,        // 6 unsupported variant
    ErrorKind::OutOfMemory,       // 7
    ErrorKind::Backend,           // 8
    ErrorKind::InvalidArgument,   // 9 sample rate mismatch
    ErrorKind::Unsupported,       // 10 language
    ErrorKind::Unsupported,       // 11 task
    ErrorKind::Unsupported,       // 12 timestamp granularity
    ErrorKind::Aborted,           // 13
    ErrorKind::AbiMismatch,       // 14
    ErrorKind::Unsupported,       // 15 runtime PNC control
    ErrorKind::Unsupported,       // 16 runtime ITN control
    ErrorKind::InputTooLong,      // 17
    ErrorKind::OutputTruncated,   // 18
    ErrorKind::OutputRepetition,  // 19
    ErrorKind::UnsupportedRole,   // 20
    ErrorKind::InputTooShort,     // 21
};

// The switch has no default label, so a compiler that checks enum switches can report a kind added
// later without a prefix. Other adds nothing, and its message is shown as it stands.
const char* prefix_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
      return "invalid argument: ";
    case ErrorKind::NotImplemented:
      return "not implemented by this model: ";
    case ErrorKind::FileNotFound:
      return "model file not found: ";
    case ErrorKind::LoadFailed:
      return "model load failed: ";
    case ErrorKind::OutOfMemory:
      return "out of memory: ";
    case ErrorKind::Backend:
      return "backend error: ";
    case ErrorKind::Unsupported:
      return "unsupported request: ";
    case ErrorKind::AbiMismatch:
      return "ABI struct-size mismatch: ";
    case ErrorKind::InputTooLong:
      return "input too long: ";
    case ErrorKind::Aborted:
      return "operation aborted: ";
    case ErrorKind::OutputTruncated:
      return "output truncated before end-of-stream: ";
    case ErrorKind::OutputRepetition:
      return "output began repeating before end-of-stream: ";
    case ErrorKind::UnsupportedRole:
      return "unsupported role: ";
    case ErrorKind::InputTooShort:
      return "input too short: ";
    case ErrorKind::VersionMismatch:
      return "native library version mismatch: ";
    case ErrorKind::InteriorNul:
      return "string contains an interior NUL byte: ";
    case ErrorKind::Busy:
      return "model busy: ";
    case ErrorKind::Other:
      return "";
  }
  // Reached only when the value is none of the enumerators above.
  return "";
}

}  // namespace

std::string bindings_error::display_text() const { return prefix_of(kind) + message; }

ErrorKind kind_of_status(std::int32_t status) {
  // Both bounds are tested before the cast, since a negative status would turn into a huge index.
  // Status 21 gives InputTooShort, while -1 and 22 fall outside the table and give Other.
  if (status < 0 || status >= static_cast<std::int32_t>(kKindOfStatus.size()))
    return ErrorKind::Other;
  return kKindOfStatus[static_cast<std::size_t>(status)];
}

// Status 3 with context "load a.gguf" and engine text "file not found" gives "load a.gguf: file
// not found (status 3)". When the engine has no text for the number, "status N" takes its place.
bindings_error error_from_status(const EngineApi& api, std::int32_t status,
                                 std::string_view context) {
  const char* engine_text = api.status_string(static_cast<auralis_status>(status));
  std::string text =
      engine_text ? c_string_to_owned(engine_text) : "status " + std::to_string(status);
  std::string message = context.empty() ? text : std::string(context) + ": " + text;
  message += " (status " + std::to_string(status) + ")";
  // The partial transcript starts out empty; session_run fills it in for the statuses that keep
  // one.
  return {kind_of_status(status), std::move(message), std::nullopt};
}

}  // namespace wordwhirl::bindings
