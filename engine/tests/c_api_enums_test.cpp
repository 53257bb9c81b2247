// The public enumerations are signed 32-bit for a C caller too: a C compiler
// gives an enumeration without negative members an unsigned type unless the
// header says otherwise.
#include <gtest/gtest.h>

#include <string>

#include "auralis.h"
#include "c_caller_probe.h"

namespace {

// C++ callers see the same width and sign.
static_assert(sizeof(auralis_status) == 4 && static_cast<auralis_status>(-1) < 0);
static_assert(sizeof(auralis_toggle) == 4 && static_cast<auralis_toggle>(-1) < 0);

TEST(CApiEnums, EveryEnumerationIsSigned32BitInC) {
    const c_enum_fact* facts = nullptr;
    const size_t n = c_caller_enum_facts(&facts);
    ASSERT_EQ(n, 6u);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(facts[i].name);
        EXPECT_EQ(facts[i].size, 4u);
        EXPECT_TRUE(facts[i].is_signed);
        EXPECT_TRUE(facts[i].holds_minus_one);
    }
    EXPECT_EQ(std::string(c_caller_text_of_minus_one()), "unknown status");
}

}  // namespace
