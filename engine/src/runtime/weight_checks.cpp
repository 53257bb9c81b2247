// The load-time checks of declared weights: one tensor present, of an
// accepted type, of the expected extents; and how many layers of a numbered
// record the file holds.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "runtime/weights.h"

namespace auralis {

// Counts the tensors whose name is the prefix, one or more digits and the suffix, with nothing
// after it. For "blk." and ".w", the name "blk.12.w" counts, while "blk..w" and "blk.1.w2" do not.
// The numbers themselves are not read, so layers 0 and 5 alone give 2. A null argument gives 0.
int64_t count_numbered_tensors(const ggml_context* context, const char* prefix, const char* suffix) {
    if (context == nullptr || prefix == nullptr || suffix == nullptr) return 0;
    const size_t prefix_length = std::strlen(prefix);
    int64_t count = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        const char* name = ggml_get_name(t);
        if (std::strncmp(name, prefix, prefix_length) != 0) continue;
        const char* digits = name + prefix_length;
        const char* end = digits;
        while (*end >= '0' && *end <= '9') ++end;
        if (end != digits && std::strcmp(end, suffix) == 0) ++count;
    }
    return count;
}

// Tests presence, type and extents in that order; the first failure is logged and answered with
// null. The tensor stays the property of the context.
ggml_tensor* tensor_checked(ggml_context* context, const char* name, const std::vector<ggml_type>& types,
                            const std::vector<int64_t>& expected_ne, const char* tag) {
    ggml_tensor* tensor = context != nullptr && name != nullptr ? ggml_get_tensor(context, name) : nullptr;
    if (tensor == nullptr) {
        engine_log(kLogError, "%s: missing tensor \"%s\"", tag, name != nullptr ? name : "(null)");
        return nullptr;
    }
    if (std::find(types.begin(), types.end(), tensor->type) == types.end()) {
        char accepted[192] = "";
        size_t used = 0;
        for (const ggml_type type : types) {
            const char* type_name = ggml_type_name(type);
            const size_t needed = std::strlen(type_name) + (used > 0 ? 1 : 0);
            // The list ends at a whole name when the next one, with its comma, would leave no room
            // for the terminating zero.
            if (used + needed >= sizeof accepted) break;
            std::snprintf(accepted + used, sizeof accepted - used, "%s%s", used > 0 ? "," : "", type_name);
            used += needed;
        }
        engine_log(kLogError, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", tag, name, accepted,
                   ggml_type_name(tensor->type));
        return nullptr;
    }
    // A list longer than GGML_MAX_DIMS would index past ne in the loop below, and an empty one
    // would leave only the test for ones, which names no extent.
    if (expected_ne.empty() || expected_ne.size() > GGML_MAX_DIMS) {
        engine_log(kLogError, "%s: bad expected_ne size %zu for \"%s\"", tag, expected_ne.size(), name);
        return nullptr;
    }
    for (size_t i = 0; i < expected_ne.size(); ++i) {
        if (tensor->ne[i] != expected_ne[i]) {
            engine_log(kLogError, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", tag, name, i,
                       static_cast<long long>(expected_ne[i]), static_cast<long long>(tensor->ne[i]));
            return nullptr;
        }
    }
    // ggml sets unused dimensions to 1, so an expected {512} accepts 512x1x1x1 and refuses
    // 512x2x1x1.
    for (size_t i = expected_ne.size(); i < GGML_MAX_DIMS; ++i) {
        if (tensor->ne[i] != 1) {
            engine_log(kLogError, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", tag, name, i,
                       static_cast<long long>(tensor->ne[i]));
            return nullptr;
        }
    }
    return tensor;
}

}  // namespace auralis
