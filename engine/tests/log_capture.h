// Test helpers: collect the engine's log lines, and set or clear an
// environment variable for the length of a scope.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace log_capture {

struct Line {
    int32_t level;
    std::string text;
};

// Installs itself as the engine's log sink; restores the standard error
// stream when it goes out of scope.
class LogCapture {
public:
    LogCapture() { auralis::set_log_sink(&LogCapture::collect, this); }
    ~LogCapture() { auralis::set_log_sink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Every line's text, one per line, for failure messages.
    std::string all() const {
        std::string out;
        for (const Line& line : lines()) out += line.text + "\n";
        return out;
    }
    // Lines that contain `part`.
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const Line& line : lines()) n += line.text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    // Whether a line at `level` contains `part`.
    bool has(int32_t level, const std::string& part) const {
        for (const Line& line : lines()) {
            if (line.level == level && line.text.find(part) != std::string::npos) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void collect(int32_t level, const char* text, void* user_data) {
        auto* self = static_cast<LogCapture*>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, text});
    }
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Sets (or, with std::nullopt, unsets) a variable; restores it on exit.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace log_capture
