// The prompt-chunk length: the rounding rule, and the switch
// AURALIS_PREFILL_CHUNK with its warning for values it cannot use.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "blocks/causal_lm/prefill_chunk.h"
#include "log_capture.h"

namespace {

// The smallest result is 1024 and powers of two run up to 4096; beyond that 4097 goes to 8192. The
// maximum is applied last, so 5000 with a limit of 6000 gives 6000, not 8192. A limit of zero or
// less gives 0, and the largest int32_t must not overflow while being rounded up.
TEST(PrefillChunk, RoundsToPowersOfTwoThenToMultiplesOf4096) {
    const struct {
        int32_t n, max, want;
    } cases[] = {
        {700, 8192, 1024},   {1500, 8192, 2048},
        {5000, 8192, 8192},  {5000, 6000, 6000},
        {100, 0, 0},         {100, -3, 0},
        {1, 8192, 1024},     {1024, 8192, 1024},
        {1025, 8192, 2048},  {4096, 8192, 4096},
        {4097, 65536, 8192}, {8192, 65536, 8192},
        {700, 512, 512},     {2147483647, 2147483647, 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auralis::round_prefill_chunk(c.n, c.max), c.want) << "n=" << c.n << " max=" << c.max;
    }
}

// An unset variable gives the default quietly. Signs, leading blanks, trailing letters and numbers
// too large for the type are refused whole, not read in part: "512abc" gives 2048, not 512.
TEST(PrefillChunk, TakesWholeDecimalValuesInRangeFromTheEnvironment) {
    const struct {
        std::optional<std::string> value;
        int32_t want;
        bool warns;
    } cases[] = {
        {std::nullopt, 2048, false},
        {"", 2048, false},
        {"512", 512, false},
        {"1", 1, false},
        {"32768", 32768, false},
        {"40000", 2048, true},
        {"0", 2048, true},
        {"-5", 2048, true},
        {"abc", 2048, true},
        {"512abc", 2048, true},
        {" 512", 2048, true},
        {"+512", 2048, true},
        {"99999999999999999999", 2048, true},
    };
    for (const auto& c : cases) {
        const std::string shown = c.value ? '"' + *c.value + '"' : "unset";
        SCOPED_TRACE(shown);
        log_capture::ScopedEnv env("AURALIS_PREFILL_CHUNK", c.value);
        log_capture::LogCapture log;
        EXPECT_EQ(auralis::prefill_chunk_from_env(), c.want);
        if (c.warns) {
            // Asserts the count because the next checks index the first line.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].level, auralis::kLogWarning);
            EXPECT_EQ(log.lines()[0].text,
                      "AURALIS_PREFILL_CHUNK=" + *c.value + " out of range (1..32768) — using 2048");
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

}  // namespace
