// Captures the engine's log lines for the lifetime of the object, so a test
// can check what was said and at which level.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

class CapturedLog {
  public:
    CapturedLog() { auralis::set_log_sink(&CapturedLog::sink, this); }
    ~CapturedLog() { auralis::set_log_sink(nullptr, nullptr); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

    // Whether a line at `level` contains `text`.
    bool has(int level, const std::string& text) const {
        for (const auto& [line_level, line] : lines_) {
            if (line_level == level && line.find(text) != std::string::npos) return true;
        }
        return false;
    }

  private:
    static void sink(int32_t level, const char* text, void* user_data) {
        static_cast<CapturedLog*>(user_data)->lines_.emplace_back(level, text);
    }
    std::vector<std::pair<int, std::string>> lines_;
};
