// The engine's one logger. Every message is one line; the text carries its
// own context at its start ("whisper run: ...", "auralis_model_load_file: ...").
// With no sink installed (the default) lines go to the standard error stream.
#pragma once

#include <cstdint>

namespace auralis {

enum LogLevel : int32_t {
    kLogInfo = 1,
    kLogWarning = 2,
    kLogError = 3,
    kLogDebug = 4,
};

using LogCallback = void (*)(int32_t level, const char* text, void* user_data);

// Longest message, terminating NUL included; longer messages are cut.
inline constexpr int kLogBufferSize = 1024;

// Formats with printf rules into a buffer of kLogBufferSize bytes and hands
// the text to the sink. Never pass text taken from a model file as the
// format: log it through "%s".
void engine_log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Installs a sink; a null callback restores the standard error stream.
// log_discard() is the sink that drops every message.
void set_log_sink(LogCallback callback, void* user_data);
void log_discard(int32_t level, const char* text, void* user_data);

}  // namespace auralis
