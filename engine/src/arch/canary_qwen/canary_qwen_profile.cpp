/*
 * Gathers the timings of one decode and writes them to the debug log when the switch is on.
 * start_decode_profile must run before the step runner is built, because the runner takes the
 * pointer to the per-step list from the record. That pointer leads back into the record itself, so
 * the record must not be copied or moved while in use.
 */
#include "arch/canary_qwen/canary_qwen_profile.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/switches.h"

namespace auralis::canary_qwen {

namespace {

constexpr int kShownOperations = 12;
constexpr size_t kReservedSteps = 64;

double ms(int64_t us) { return double(us) / 1000.0; }

// Zero steps give 0 instead of a division by zero.
double mean_ms(int64_t total_us, size_t n) { return n > 0 ? ms(total_us) / double(n) : 0.0; }

// Element floor((n - 1) q) of the sorted times.
double percentile_ms(const std::vector<int64_t>& sorted, double q) {
    // With 10 times and q = 0.9 the index is floor(8.1) = 8, the ninth smallest; q = 0.99 gives
    // floor(8.91) = 8 as well. An empty vector would wrap size() - 1, so the caller returns first
    // when there are no steps.
    const size_t index = std::min(sorted.size() - 1, size_t(double(sorted.size() - 1) * q));
    return ms(sorted[index]);
}

}  // namespace

void start_decode_profile(DecodeProfile& profile, int32_t T_prompt, int32_t max_n_kv, bool use_flash) {
    profile.enabled = env_flag("AURALIS_PERF_DEBUG");
    profile.T_prompt = T_prompt;
    profile.max_n_kv = max_n_kv;
    profile.use_flash = use_flash;
    if (!profile.enabled) return;
    // Spares the first 64 steps a reallocation between timings; longer decodes still grow the
    // vector.
    profile.per_step.reserve(kReservedSteps);
    profile.steps.per_step_compute = &profile.per_step;
}

void log_step_graph(const ggml_cgraph* graph) {
    // The ggml accessors take a non-const graph; it is only read here.
    auto* g = const_cast<ggml_cgraph*>(graph);
    const int n = ggml_graph_n_nodes(g);
    std::array<int, GGML_OP_COUNT> counts{};
    for (int i = 0; i < n; ++i) ++counts[size_t(ggml_graph_node(g, i)->op)];
    engine_log(kLogDebug, "[profile_decode] step graph: n_nodes=%d", n);
    int shown = 0;
    // Walks in the order of ggml's enum, so the limit keeps the first 12 operations present, not
    // the 12 most frequent.
    for (int op = 0; op < GGML_OP_COUNT && shown < kShownOperations; ++op) {
        if (counts[size_t(op)] == 0) continue;
        engine_log(kLogDebug, "[profile_decode]   op %-22s x %4d", ggml_op_name(ggml_op(op)), counts[size_t(op)]);
        ++shown;
    }
}

void log_decode_profile(const DecodeProfile& p) {
    if (!p.enabled) return;
    const size_t steps = p.per_step.size();
    engine_log(kLogDebug, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", p.T_prompt, p.max_n_kv,
               int(steps), p.use_flash ? 1 : 0);
    engine_log(kLogDebug, "[profile_decode] prefill_compute=%.2f ms", ms(p.prefill_us));
    engine_log(kLogDebug, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
               ms(p.steps.set), ms(p.steps.compute), ms(p.steps.get));
    if (steps == 0) return;
    std::vector<int64_t> sorted = p.per_step;
    std::sort(sorted.begin(), sorted.end());
    engine_log(kLogDebug,
               "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
               mean_ms(p.steps.compute, steps), percentile_ms(sorted, 0.5), percentile_ms(sorted, 0.9),
               percentile_ms(sorted, 0.99), ms(sorted.front()), ms(sorted.back()));
    engine_log(kLogDebug, "[profile_decode] per-step input_set ms: mean=%.3f", mean_ms(p.steps.set, steps));
    engine_log(kLogDebug, "[profile_decode] per-step argmax_get ms: mean=%.3f", mean_ms(p.steps.get, steps));
}

}  // namespace auralis::canary_qwen
