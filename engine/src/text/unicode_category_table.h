// The static Unicode data behind auralis::unicode: the General_Category of
// every code point as runs of equal category bit, and the White_Space set.
// The definitions are generated (unicode_category_table.cpp, written by
// tools/unicode_tables/generate.py from the Unicode Character Database).
#pragma once

#include <cstddef>
#include <cstdint>

namespace auralis::unicode {

struct CategoryRange {
    uint32_t first;  // first code point of the run
    uint16_t flags;  // one category bit; 0 for the sentinel at 0x110000
};

// Sorted by first code point; entry i covers [first_i, first_i+1).
inline constexpr size_t kCategoryRangeCount = 2273;
extern const CategoryRange kCategoryRanges[kCategoryRangeCount];

// The code points with the White_Space property, ascending.
inline constexpr size_t kWhiteSpaceCount = 25;
extern const uint32_t kWhiteSpaceCodePoints[kWhiteSpaceCount];

}  // namespace auralis::unicode
