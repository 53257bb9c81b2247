/*
 * Gathers the wall time of ggml graph nodes per operation and logs it. The callback stamps the
 * table when the scheduler offers a node and adds the elapsed time once the node is done; the
 * printer later ranks that same table by time.
 */
#include "arch/moss/moss_profile.h"

#include <algorithm>
#include <numeric>

#include "base/log.h"

namespace auralis::moss {

bool moss_profile_callback(ggml_tensor* tensor, bool ask, void* table) {
    auto& profile = *static_cast<MossOpProfile*>(table);
    if (ask) {
        profile.start = ggml_time_us();
        return true;
    }
    const int op = tensor != nullptr ? int(tensor->op) : -1;
    // Op codes at or past kProfiledOps are dropped, since they would index outside both arrays.
    if (op >= 0 && op < kProfiledOps) {
        profile.us[size_t(op)] += ggml_time_us() - profile.start;
        profile.count[size_t(op)] += 1;
    }
    // Returning false here would make the scheduler stop the graph.
    return true;
}

void moss_profile_ops(const char* label, const MossOpProfile& profile) {
    const int64_t total = std::accumulate(profile.us.begin(), profile.us.end(), int64_t{0});
    engine_log(kLogDebug, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", label, double(total) / 1000.0);
    std::array<int, kProfiledOps> order{};
    std::iota(order.begin(), order.end(), 0);
    // Stable, so ops with equal times keep their op-code order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return profile.us[size_t(a)] > profile.us[size_t(b)]; });
    for (int op : order) {
        const int64_t us = profile.us[size_t(op)];
        if (us <= 0) break;
        const double percent = total > 0 ? 100.0 * double(us) / double(total) : 0.0;
        engine_log(kLogDebug, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(ggml_op(op)),
                   double(us) / 1000.0, percent, static_cast<long long>(profile.count[size_t(op)]));
    }
}

}  // namespace auralis::moss
