/*
 * Picks the token count of a prefill graph, either from an environment setting or by rounding a
 * prompt length up so that prompts of similar length share a chunk size.
 */
#include "blocks/causal_lm/prefill_chunk.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/log.h"
#include "base/switches.h"

namespace auralis {

namespace {

constexpr int32_t kDefaultChunk = 2048;
constexpr int32_t kLargestChunk = 32768;
constexpr int64_t kLargeStep = 4096;
constexpr int64_t kSmallestChunk = 1024;

}  // namespace

int32_t prefill_chunk_from_env() {
    const char* text = env_value("AURALIS_PREFILL_CHUNK");
    if (text == nullptr) return kDefaultChunk;
    const char* end = text + std::strlen(text);
    int64_t value = 0;
    const auto [stop, error] = std::from_chars(text, end, value, 10);
    // Requiring stop to reach the end rejects trailing text such as 2048x, which from_chars alone
    // would accept.
    if (error != std::errc() || stop != end || value < 1 || value > kLargestChunk) {
        engine_log(kLogWarning, "AURALIS_PREFILL_CHUNK=%s out of range (1..%d) — using %d", text, kLargestChunk,
                   kDefaultChunk);
        return kDefaultChunk;
    }
    return int32_t(value);
}

int32_t round_prefill_chunk(int32_t n, int32_t max) {
    if (max < 1) return 0;
    int64_t chunk = kSmallestChunk;
    if (n > kLargeStep) {
        // 5000 gives 9095 / 4096 = 2 steps, so 8192; the 64-bit sum cannot overflow near the top
        // of int32_t.
        chunk = (int64_t{n} + kLargeStep - 1) / kLargeStep * kLargeStep;
    } else {
        while (chunk < n) chunk *= 2;
    }
    // The cap comes last, so a capped result need not be a rounded length.
    return int32_t(std::min<int64_t>(chunk, max));
}

}  // namespace auralis
