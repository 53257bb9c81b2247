// Products of sizes a model file sets, for the limits a load derives from
// them (the longest clip, the cache a token takes): a file of absurd sizes
// gives the largest limit instead of a signed overflow.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace auralis {

// a × b × … of non-negative factors, INT64_MAX where it would pass it.
inline int64_t saturating_product(std::initializer_list<int64_t> factors) {
    int64_t product = 1;
    for (int64_t f : factors) {
        if (f != 0 && product > std::numeric_limits<int64_t>::max() / f) return std::numeric_limits<int64_t>::max();
        product *= f;
    }
    return product;
}

}  // namespace auralis
