#pragma once
// The one error of the engine bindings: a kind, a message, and for runs the
// engine stopped early, what it had produced until then.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/transcript.h"

namespace wordwhirl::bindings {

struct EngineApi;

enum class ErrorKind {
  InvalidArgument,
  NotImplemented,
  FileNotFound,
  LoadFailed,
  OutOfMemory,
  Backend,
  Unsupported,
  AbiMismatch,
  InputTooLong,
  Aborted,
  OutputTruncated,
  OutputRepetition,
  UnsupportedRole,
  InputTooShort,
  VersionMismatch,
  InteriorNul,
  Busy,
  Other,
};

struct bindings_error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  // Only for Aborted, OutputTruncated and OutputRepetition.
  std::optional<Transcript> partial;

  // The kind's prefix followed by the message, as callers show or log it.
  std::string display_text() const;
};

// The kind an engine status maps to (Other for 0 and unknown statuses).
ErrorKind kind_of_status(std::int32_t status);

// The error for a failed engine call: "{context}: {engine text} (status {n})",
// or without the context when it is empty. The engine's own text comes from
// `api`; a null text reads "status {n}".
bindings_error error_from_status(const EngineApi& api, std::int32_t status,
                                 std::string_view context);

}  // namespace wordwhirl::bindings
