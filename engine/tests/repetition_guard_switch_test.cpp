// The switch AURALIS_NO_REPETITION_GUARD. It is read once per process, so
// each case runs in a fresh child process that sets it, asks the guard,
// flips the switch, asks again, and reports through its exit code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "runtime/repetition_guard.h"

namespace {

constexpr const char* kSwitch = "AURALIS_NO_REPETITION_GUARD";

enum Answer : int {
    kEnabledFirst = 1,   // repetition_guard_enabled() on the first call
    kEnabledLater = 2,   // ... after the switch was flipped
    kPerStepCut = 4,     // the per-step guard cut a 64-token loop
    kBudgetStopCut = 8,  // the budget-stop check cut a 40-token loop
};

[[noreturn]] void probe(const char* value) {
    if (value == nullptr) {
        ::unsetenv(kSwitch);
    } else {
        ::setenv(kSwitch, value, 1);
    }
    auralis::set_log_sink(&auralis::log_discard, nullptr);
    const bool first = auralis::repetition_guard_enabled();
    ::setenv(kSwitch, first ? "1" : "0", 1);
    const bool later = auralis::repetition_guard_enabled();
    std::vector<int32_t> per_step(64, 5);
    const bool cut = auralis::repetition_guard(per_step, "probe", auralis::kLogWarning);
    std::vector<int32_t> budget(40, 5);
    const bool trimmed = auralis::trim_repeats_at_budget_stop(budget, "probe") > 0;
    std::exit((first ? kEnabledFirst : 0) | (later ? kEnabledLater : 0) | (cut ? kPerStepCut : 0) |
              (trimmed ? kBudgetStopCut : 0));
}

TEST(RepetitionGuardSwitch, ReadOnceAndTurnsBothChecksOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kAllOn = kEnabledFirst | kEnabledLater | kPerStepCut | kBudgetStopCut;
    const struct {
        const char* value;
        int answer;
    } cases[] = {
        {nullptr, kAllOn}, {"", kAllOn}, {"0", kAllOn}, {"0yes", kAllOn}, {"1", 0}, {"yes", 0}, {"true", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(probe(c.value), ::testing::ExitedWithCode(c.answer), "")
            << "switch " << (c.value == nullptr ? "unset" : '"' + std::string(c.value) + '"');
    }
}

}  // namespace
