#include "bench_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace bench {

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

double best_of(int repeats, const std::function<void()>& work) {
    work();
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeats; ++i) {
        const double start = now_seconds();
        work();
        best = std::min(best, now_seconds() - start);
    }
    return best;
}

void report(const std::string& name, double value, const std::string& unit, double baseline) {
    if (baseline > 0.0) {
        std::printf("%-48s %12.4f %-8s ratio %.3f\n", name.c_str(), value, unit.c_str(), value / baseline);
    } else {
        std::printf("%-48s %12.4f %s\n", name.c_str(), value, unit.c_str());
    }
    std::fflush(stdout);
}

void report_target(const std::string& name, double value, double limit, bool at_most) {
    const bool met = at_most ? value <= limit : value >= limit;
    std::printf("target %-41s %12.4f %s %.4f: %s\n", name.c_str(), value, at_most ? "<=" : ">=", limit,
                met ? "met" : "NOT met");
    std::fflush(stdout);
}

std::string cache_folder() {
    std::filesystem::path base;
    if (const char* cache = std::getenv("WORDWHIRL_CACHE"); cache && *cache) {
        base = cache;
    } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
        base = std::filesystem::path(xdg) / "wordwhirl";
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "/tmp") / ".cache" / "wordwhirl";
    }
    base /= "bench";
    std::filesystem::create_directories(base);
    return base.string();
}

}  // namespace bench
