/*
 * Formats each message into a stack buffer, then hands it to the installed sink or to stderr. The
 * sink is shared by all threads and is read and replaced under one mutex.
 */
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace auralis {
namespace {

struct LogSink {
    LogCallback callback = nullptr;
    void* user_data = nullptr;
};

std::mutex g_sink_mutex;
LogSink g_sink;

// Returns a copy so the lock is released before the callback runs; a callback may therefore log or
// change the sink without deadlocking.
LogSink current_sink() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return g_sink;
}

}  // namespace

void log_discard(int32_t, const char*, void*) {}

void set_log_sink(LogCallback callback, void* user_data) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = LogSink{callback, user_data};
}

void engine_log(int32_t level, const char* format, ...) {
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) text[0] = '\0';

    const LogSink sink = current_sink();
    if (sink.callback == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (sink.callback == &log_discard) return;
    // An exception from the callback ends here and does not reach the code that logged.
    try {
        sink.callback(level, text, sink.user_data);
    } catch (...) {
        std::fprintf(stderr, "auralis: log callback threw; message dropped: %s\n", text);
    }
}

}  // namespace auralis
