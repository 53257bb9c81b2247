// Shared pieces of the benchmark programs: a clock, repeated timing, and one
// way of printing a figure beside its baseline so every program reads alike.
#pragma once

#include <functional>
#include <string>

namespace bench {

// Seconds on a monotonic clock.
double now_seconds();

// Runs `work` once to warm up, then `repeats` times; returns the best time.
double best_of(int repeats, const std::function<void()>& work);

// Prints "name: value unit" and, when baseline > 0, the ratio value/baseline.
void report(const std::string& name, double value, const std::string& unit, double baseline = 0.0);

// Prints a target line: whether `value` meets `limit` (at most or at least).
void report_target(const std::string& name, double value, double limit, bool at_most);

// The cache folder for large generated inputs (outside the repository).
std::string cache_folder();

}  // namespace bench
