// The load-time check of one declared weight: present, of an accepted type,
// of the expected extents.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "runtime/weights.h"

namespace auralis {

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
            if (used + needed >= sizeof accepted) break;
            std::snprintf(accepted + used, sizeof accepted - used, "%s%s", used > 0 ? "," : "", type_name);
            used += needed;
        }
        engine_log(kLogError, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", tag, name, accepted,
                   ggml_type_name(tensor->type));
        return nullptr;
    }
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
