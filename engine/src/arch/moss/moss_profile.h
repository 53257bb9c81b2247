// The per-operation profile of a MOSS run under AURALIS_PERF_DEBUG: the
// scheduler's eval callback times every node, summed per ggml op code, and
// the tables are printed after the run. A guard removes the callback on every
// way out of the run.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <cstdint>

namespace auralis::moss {

inline constexpr int kProfiledOps = 101;

struct MossOpProfile {
    std::array<int64_t, kProfiledOps> us{};
    std::array<int64_t, kProfiledOps> count{};
    int64_t start = 0;
};

// The scheduler's eval callback: asked, it notes the time and asks for the
// node alone; told, it adds the node's time to its op.
bool moss_profile_callback(ggml_tensor* tensor, bool ask, void* table);

// "[profile] <label> per-op wall (node-by-node) total=..." and one line per
// op, slowest first, until the first op without time.
void moss_profile_ops(const char* label, const MossOpProfile& profile);

// Points the scheduler's callback at one table after another; removes it
// when the run ends, whichever way.
class ProfileCallbackGuard {
public:
    explicit ProfileCallbackGuard(ggml_backend_sched_t& sched) : sched_(sched) {}
    ~ProfileCallbackGuard() {
        if (installed_ && sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
    }
    ProfileCallbackGuard(const ProfileCallbackGuard&) = delete;
    ProfileCallbackGuard& operator=(const ProfileCallbackGuard&) = delete;

    void use(MossOpProfile& table) {
        ggml_backend_sched_set_eval_callback(sched_, moss_profile_callback, &table);
        installed_ = true;
    }

private:
    ggml_backend_sched_t& sched_;
    bool installed_ = false;
};

}  // namespace auralis::moss
