/*
 * Decodes a batch greedily on one step graph that is allocated once and computed again for each
 * token. After the arguments are checked, a host-side state holds each sequence's next token, its
 * cache row and its row of the attention mask. Each round uploads that state, computes the graph,
 * reads one argmax per sequence and lets the running sequences take theirs. The batch keeps its
 * size throughout: finished and inactive sequences are still fed, but their results are ignored.
 * The loop ends when no sequence runs, and the stop reasons are then worked out from the final
 * state.
 */
#include "family/audio_llm/lm_batched_decode.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/threads.h"
#include "runtime/repetition_guard.h"
#include "runtime/session.h"
#include "runtime/step_threads.h"

namespace auralis {

namespace {

constexpr const char* kTag = "batched decode";

// token is the next one to feed and position the cache row it will be written to. done starts
// true, so an inactive sequence never counts as running.
struct Sequence {
    int32_t token = 0;
    int32_t position = 0;
    bool done = true;
    bool repeated = false;
};

// An allocated, contiguous tensor of `type` with at least `count` elements.
bool holds(const ggml_tensor* tensor, ggml_type type, int64_t count) {
    // A tensor without a buffer cannot be written to, and the host arrays are copied as flat
    // bytes, which needs a contiguous layout. A larger tensor passes, since just its first
    // elements are used.
    return tensor != nullptr && tensor->buffer != nullptr && tensor->type == type && ggml_is_contiguous(tensor) &&
           ggml_nelements(tensor) >= count;
}

bool refuse(const char* why) {
    engine_log(kLogError, "%s: %s", kTag, why);
    return false;
}

bool call_fits(ggml_backend_sched_t sched, const LmStepGraph& step, int32_t B, int32_t n_kv,
               const BatchedDecodeInputs& inputs, const std::vector<std::vector<int32_t>>& outputs) {
    if (sched == nullptr) return refuse("no scheduler");
    if (B < 1 || n_kv < 1) return refuse("the batch and the attended cache rows must both hold at least one");
    const size_t batch = size_t(B);
    // Checked before the loop below, which indexes these vectors by sequence.
    if (inputs.active.size() != batch || inputs.last_token.size() != batch || inputs.n_past.size() != batch ||
        outputs.size() != batch) {
        return refuse("the inputs and outputs must hold one element per sequence");
    }
    // The mask's width must equal n_kv exactly, because its rows are laid out n_kv apart; a total
    // size that merely suffices would shift every row after the first. The holds call before it
    // also guards the read of ne against a null mask.
    const bool tensors_fit = step.graph != nullptr && holds(step.input_ids, GGML_TYPE_I32, B) &&
                             holds(step.position, GGML_TYPE_I32, B) && holds(step.kv_idx, GGML_TYPE_I64, B) &&
                             holds(step.mask, GGML_TYPE_F16, int64_t{n_kv} * B) && step.mask->ne[0] == n_kv &&
                             holds(step.argmax, GGML_TYPE_I32, B);
    if (!tensors_fit) return refuse("the step graph does not hold the inputs and outputs of the batch");
    for (size_t i = 0; i < batch; ++i) {
        // The first fed token needs a cache row of its own, so a prompt that already fills all
        // n_kv rows is refused. The start of an inactive sequence is never used and so not
        // checked.
        if (inputs.active[i] != 0 && (inputs.n_past[i] < 0 || inputs.n_past[i] >= n_kv)) {
            engine_log(kLogError, "%s: sequence %zu starts at position %d, outside 0 .. %d", kTag, i, inputs.n_past[i],
                       n_kv - 1);
            return false;
        }
    }
    return true;
}

// The loop's host state: every sequence, the mask rows and the step's inputs.
class DecodeState {
public:
    // The mask is added to the attention scores, so it starts at minus infinity, which hides every
    // row, and a zero opens one. The row of an inactive sequence stays hidden throughout.
    DecodeState(const BatchedDecodeInputs& inputs, int32_t B, int32_t n_kv, int32_t eos_id)
        : n_kv_(n_kv),
          eos_id_(eos_id),
          sequences_(size_t(B)),
          mask_(size_t(B) * size_t(n_kv), ggml_fp32_to_fp16(-INFINITY)),
          ids_(size_t(B)),
          positions_(size_t(B)),
          rows_(size_t(B)),
          argmax_(size_t(B)) {
        for (size_t i = 0; i < sequences_.size(); ++i) {
            Sequence& s = sequences_[i];
            if (inputs.active[i] == 0) {
                s.token = eos_id;  // never read back; a valid id to feed
                continue;
            }
            s.token = inputs.last_token[i];
            s.position = inputs.n_past[i];
            // A sequence whose first token is already the end token takes no step and keeps the
            // output it came with.
            s.done = s.token == eos_id;
            // The bound is inclusive because the fed token also attends to itself: with n_past 5,
            // columns 0 to 4 are the prompt and column 5 is the token about to be written.
            for (int32_t p = 0; p <= s.position; ++p) show(i, p);
        }
    }

    bool any_running() const {
        return std::any_of(sequences_.begin(), sequences_.end(), [](const Sequence& s) { return !s.done; });
    }

    // Uploads the inputs, computes the graph and reads the argmax back.
    bool compute(ggml_backend_sched_t sched, const LmStepGraph& step) {
        for (size_t i = 0; i < sequences_.size(); ++i) {
            ids_[i] = sequences_[i].token;
            // A sequence that stopped on a full cache has position n_kv, one past the last row,
            // yet is still fed while others run. The clamp keeps its write inside the cache; its
            // result is not read.
            positions_[i] = std::min(sequences_[i].position, n_kv_ - 1);
            rows_[i] = positions_[i];
        }
        ggml_backend_tensor_set(step.input_ids, ids_.data(), 0, ids_.size() * sizeof(int32_t));
        ggml_backend_tensor_set(step.position, positions_.data(), 0, positions_.size() * sizeof(int32_t));
        ggml_backend_tensor_set(step.kv_idx, rows_.data(), 0, rows_.size() * sizeof(int64_t));
        ggml_backend_tensor_set(step.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
        const ggml_status status = ggml_backend_sched_graph_compute(sched, step.graph);
        if (status != GGML_STATUS_SUCCESS) {
            engine_log(kLogError, "%s: step graph computation failed (ggml status %d)", kTag, int(status));
            return false;
        }
        ggml_backend_tensor_get(step.argmax, argmax_.data(), 0, argmax_.size() * sizeof(int32_t));
        return true;
    }

    // Every running sequence takes its argmax and decides whether it goes on.
    void take_tokens(std::vector<std::vector<int32_t>>& outputs, int32_t budget) {
        for (size_t i = 0; i < sequences_.size(); ++i) {
            Sequence& s = sequences_[i];
            if (s.done) continue;
            s.token = argmax_[i];
            outputs[i].push_back(s.token);
            ++s.position;
            // Opens the row the new token will occupy in the next step; at a full cache there is
            // none, and the index would fall into the next sequence's mask row.
            if (s.position < n_kv_) show(i, s.position);
            // The order decides the reported reason: an end token wins over everything, and a
            // repetition over a budget reached with the same token. The last test alone ends the
            // loop for any budget, as position grows by one per step until it reaches n_kv: with
            // 1024 rows, the token fed at 1023 is the last.
            if (s.token == eos_id_) {
                s.done = true;
            } else if (repetition_guard(outputs[i], kTag, kLogWarning)) {
                s.done = s.repeated = true;
            } else if (outputs[i].size() >= size_t(std::max(budget, 0)) || int64_t{s.position} + 1 > n_kv_) {
                s.done = true;
            }
        }
    }

    // The stop reasons; a sequence stopped at its budget or the full cache
    // has a repeating tail trimmed under the wider budget-stop rule.
    std::vector<uint8_t> finish(const BatchedDecodeInputs& inputs, std::vector<std::vector<int32_t>>& outputs) const {
        std::vector<uint8_t> reasons(sequences_.size(), kLmStopEndOfSequence);
        for (size_t i = 0; i < sequences_.size(); ++i) {
            const Sequence& s = sequences_[i];
            // Inactive sequences keep the end-of-sequence default. For the others the last token
            // tells, since the end token is checked first when a token is taken.
            if (inputs.active[i] == 0 || s.token == eos_id_) continue;
            reasons[i] = s.repeated ? kLmStopRepetition : kLmStopBudget;
            if (!s.repeated) trim_repeats_at_budget_stop(outputs[i], kTag);
        }
        return reasons;
    }

private:
    void show(size_t sequence, int32_t column) {
        // Rows follow one another by sequence: with n_kv 1024, column 5 of sequence 2 is element
        // 2053.
        mask_[sequence * size_t(n_kv_) + size_t(column)] = ggml_fp32_to_fp16(0.0f);
    }

    int32_t n_kv_;
    int32_t eos_id_;
    std::vector<Sequence> sequences_;
    std::vector<ggml_fp16_t> mask_;
    std::vector<int32_t> ids_;
    std::vector<int32_t> positions_;
    std::vector<int64_t> rows_;
    std::vector<int32_t> argmax_;
};

}  // namespace

// The caller must have allocated the step graph on sched and filled the cache rows below each
// n_past. Outputs are appended to, not cleared, so tokens already there count towards the budget
// and are seen by the repetition guard.
auralis_status lm_batched_decode(SessionCore& session, ggml_backend_sched_t sched, const LmStepGraph& step, int32_t B,
                                 int32_t n_kv, int32_t eos_id, int32_t budget, const BatchedDecodeInputs& inputs,
                                 std::vector<std::vector<int32_t>>& outputs, LmDecodeStats* stats,
                                 std::vector<uint8_t>* stop_reasons) {
    if (!call_fits(sched, step, B, n_kv, inputs, outputs)) return AURALIS_STATUS_INVALID_ARGUMENT;
    DecodeState state(inputs, B, n_kv, eos_id);
    const int32_t requested = default_thread_count_for(session.n_threads, available_cores());
    // The thread count is set anew for each step, because run_timed_step hands it in per call and
    // keeps its state in the session from one batch to the next.
    auto compute_on = [&](int32_t threads) {
        default_thread_count(sched, threads);
        return state.compute(sched, step) ? AURALIS_STATUS_OK : AURALIS_STATUS_BACKEND_ERROR;
    };
    const int64_t start_us = ggml_time_us();
    int32_t steps = 0;
    // One step serves the whole batch, so the step count is that of the longest-running sequence,
    // not a sum over them.
    while (state.any_running()) {
        // An abort or a failed step returns at once: outputs keep the tokens taken so far, while
        // stats and stop_reasons are not written.
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        if (auto s = run_timed_step(session.batched_step_threads, requested, kTag, compute_on);
            s != AURALIS_STATUS_OK) {
            return s;
        }
        ++steps;
        state.take_tokens(outputs, budget);
    }
    if (stats != nullptr) {
        stats->steps = steps;
        stats->elapsed_us = ggml_time_us() - start_us;
    }
    std::vector<uint8_t> reasons = state.finish(inputs, outputs);
    if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
