/*
 * Supports decoding of one sequence: sizes and reuses the key-value cache, places audio rows in
 * the prompt, then generates tokens greedily. The loop feeds the last token at the next position
 * through the caller's step callback and leaves window growth to a second one. A stop at the
 * budget or the full window still returns OK, so a caller must read the session's truncated flag
 * to tell a cut output from a finished one.
 */
#include "family/audio_llm/audio_llm.h"

#include <algorithm>

#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/kv_cache.h"
#include "runtime/repetition_guard.h"
#include "runtime/step_threads.h"

namespace auralis {

namespace {

constexpr int32_t kMinKvPositions = 1024;

// The prompt rows [first, first + count) of x [hidden, T].
ggml_tensor* rows(ggml_context* ctx, ggml_tensor* x, int32_t first, int32_t count) {
    return ggml_view_2d(ctx, x, x->ne[0], count, x->nb[1], size_t(first) * x->nb[1]);
}

// A stop at the budget or the window: the output may end in a loop the
// per-step guard had not yet seen.
void stop_truncated(auralis_session& session, const LmGreedyDecode& decode, std::vector<int32_t>& tokens) {
    session.truncated = true;
    // The count is logged before the trim, so the final list can be shorter.
    engine_log(kLogWarning, "%s: output truncated at %d tokens — %s", decode.tag, int32_t(tokens.size()),
               decode.truncated_detail);
    trim_repeats_at_budget_stop(tokens, decode.tag);
}

}  // namespace

int32_t lm_kv_positions(int32_t need, int32_t cap) {
    if (cap < 1) return 0;
    // Held in 64 bits because doubling can pass the int32 range when cap is above 2^30. A need of
    // 3000 goes 1024, 2048, 4096; a cap of 3500 then cuts that to 3500.
    int64_t positions = kMinKvPositions;
    while (positions < need && positions < cap) positions *= 2;
    return int32_t(std::min<int64_t>(positions, cap));
}

// The numberings differ: 1 asks for F32 here, while kv_init reads 1 as F16, so the session's value
// must be converted before it gets there.
int32_t lm_kv_element_type(int32_t session_kv_type) { return session_kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

bool ensure_lm_kv(LmKvCache& cache, ggml_backend_t backend, int32_t positions, int32_t n_head_kv, int32_t head_dim,
                  int32_t n_layer, int32_t kv_type) {
    if (cache.k != nullptr && cache.buffer != nullptr && cache.n_seq == 1 && cache.n_ctx >= positions) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_used = 0;
        cache.n_valid = 0;
        return true;
    }
    kv_cache_free(cache);
    return kv_init(cache, backend, positions, n_head_kv, head_dim, n_layer, kv_type);
}

ggml_tensor* inject_audio_rows(ggml_context* ctx, ggml_tensor* embedded, ggml_tensor* audio, int32_t prefix,
                               int32_t suffix, const char* who) {
    if (embedded == nullptr || audio == nullptr || embedded->ne[0] != audio->ne[0] || prefix < 0 || suffix < 0 ||
        int64_t{prefix} + audio->ne[1] + suffix != embedded->ne[1]) {
        engine_log(kLogError, "%s: audio rows do not fit the prompt (prefix %d + audio %lld + suffix %d, prompt %lld)",
                   who, prefix, audio != nullptr ? (long long)audio->ne[1] : -1LL, suffix,
                   embedded != nullptr ? (long long)embedded->ne[1] : -1LL);
        return nullptr;
    }
    ggml_tensor* x = audio;
    if (prefix > 0) x = ggml_concat(ctx, rows(ctx, embedded, 0, prefix), x, 1);
    // The suffix is counted from the end: with 115 prompt rows, prefix 5, 100 audio rows and
    // suffix 10, it starts at row 105.
    if (suffix > 0) x = ggml_concat(ctx, x, rows(ctx, embedded, int32_t(embedded->ne[1]) - suffix, suffix), 1);
    // With nothing to join, ggml_cont makes the result a new graph node instead of the caller's
    // own audio tensor.
    return x == audio ? ggml_cont(ctx, audio) : x;
}

auralis_status lm_greedy_decode(auralis_session& session, int32_t first_token, const LmGreedyDecode& decode,
                                std::vector<int32_t>& tokens) {
    tokens.assign(1, first_token);
    const int32_t requested = default_thread_count_for(session.n_threads, available_cores());
    int32_t position = decode.position, n_kv = decode.n_kv, last = first_token, steps = 0;
    while (last != decode.eos_id) {
        // Checked before the step, and the first token counts: a budget of 1 runs no step.
        if (tokens.size() >= size_t(std::max(decode.budget, 0))) break;
        if (int64_t{position} + 1 > n_kv && decode.grow_window) {
            if (auto s = decode.grow_window(position, n_kv); s != AURALIS_STATUS_OK) return s;
        }
        // Tested again because the callback may leave n_kv as it was, and a step here would pass
        // the rows the graph attends to.
        if (int64_t{position} + 1 > n_kv) break;
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        // Starting from end-of-stream means a step that succeeds without storing a token ends the
        // decode.
        int32_t next = decode.eos_id;
        auto step = [&](int32_t threads) {
            default_thread_count(session.sched, threads);
            return decode.step(last, position, next);
        };
        if (auto s = run_timed_step(session.step_threads, requested, decode.tag, step); s != AURALIS_STATUS_OK) {
            return s;
        }
        tokens.push_back(next);
        if (decode.observer) decode.observer(steps, position, next);
        ++steps;
        ++position;
        last = next;
        // Leaves before the guard, so a finished output is not judged as a loop.
        if (last == decode.eos_id) break;
        if (repetition_guard(tokens, decode.tag, kLogWarning)) {
            session.truncated = true;
            session.repetition = true;
            return AURALIS_STATUS_OK;
        }
    }
    if (last != decode.eos_id) stop_truncated(session, decode, tokens);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
