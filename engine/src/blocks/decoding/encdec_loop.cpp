/*
 * Decodes a batch of utterances greedily, with one token per utterance in each computation.
 * batched_decode first feeds the shared prompt position by position, then feeds each utterance its
 * own last token until all are done, the step budget is spent or max_pos is reached. StepRunner
 * owns the mask and host buffers and runs the graph that the caller's builder supplies. Before
 * each computation prepare must cover the position, since growing the mask rebuilds the graph and
 * refills the tensor handles that compute uploads to. All utterances advance in lockstep, so they
 * share one position and one cache row number.
 */
#include "blocks/decoding/encdec_loop.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "runtime/repetition_guard.h"
#include "runtime/session.h"

namespace auralis {

namespace {

constexpr const char* kLogPrefix = "batched decode";

ggml_fp16_t visible_cell() { return ggml_fp32_to_fp16(0.0f); }
ggml_fp16_t hidden_cell() { return ggml_fp32_to_fp16(-INFINITY); }

// Both factors are widened first, so the product is not limited to 32 bits.
size_t cell_count(int32_t rows, int32_t capacity) { return static_cast<size_t>(rows) * static_cast<size_t>(capacity); }

// An allocated tensor of at least `bytes` bytes.
bool holds(const ggml_tensor* tensor, size_t bytes) {
    // A larger tensor is accepted, because the loop transfers only the bytes it needs from offset
    // 0.
    return tensor != nullptr && tensor->buffer != nullptr && ggml_nbytes(tensor) >= bytes;
}

// The builder's graph has room for every value the loop writes and reads.
bool step_fits(const EncDecStepIO& io, int32_t n_batch, int32_t capacity) {
    const size_t batch = static_cast<size_t>(n_batch);
    // kv_idx holds 64-bit rows, while token and position ids are 32-bit, so its size is checked
    // separately.
    return io.graph != nullptr && holds(io.token_ids, batch * sizeof(int32_t)) &&
           holds(io.pos_ids, batch * sizeof(int32_t)) && holds(io.kv_idx, batch * sizeof(int64_t)) &&
           holds(io.mask, cell_count(n_batch, capacity) * sizeof(ggml_fp16_t)) &&
           holds(io.argmax, batch * sizeof(int32_t));
}

bool call_is_valid(ggml_backend_sched_t sched, const EncDecStepBuilder& build_step, std::span<const int32_t> prompt,
                   int32_t n_prompt, int32_t capacity, int32_t max_pos, int32_t n_batch,
                   const std::vector<bool>& active, const std::vector<std::vector<int32_t>>& outputs) {
    const size_t batch = static_cast<size_t>(n_batch);
    // A capacity of 0 is allowed, as the first prepare then grows it to 1. The prompt must fit
    // within max_pos, which keeps each prompt position inside the mask.
    return sched != nullptr && build_step && n_batch >= 1 && active.size() == batch && outputs.size() == batch &&
           n_prompt >= 1 && n_prompt <= max_pos && static_cast<size_t>(n_prompt) <= prompt.size() && capacity >= 0;
}

bool abort_requested(SessionCore& session) {
    // Without a callback the run cannot be aborted. A true answer is also recorded in the session,
    // so the state outlasts the returned status.
    if (session.abort_cb == nullptr || !session.abort_cb(session.abort_user_data)) return false;
    session.aborted = true;
    return true;
}

// One decode call's step graph, mask and host buffers.
class StepRunner {
public:
    StepRunner(ggml_backend_sched_t sched, const EncDecStepBuilder& build_step, int32_t n_batch, int32_t max_pos)
        : sched_(sched),
          build_step_(build_step),
          n_batch_(n_batch),
          max_pos_(max_pos),
          tokens_(static_cast<size_t>(n_batch), 0),
          positions_(static_cast<size_t>(n_batch), 0),
          slots_(static_cast<size_t>(n_batch), 0),
          argmax_(static_cast<size_t>(n_batch), 0) {}

    auralis_status build(int32_t capacity) {
        const auralis_status status = build_step_(capacity, io_);
        if (status != AURALIS_STATUS_OK) return status;
        // The mask starts fully hidden and compute opens one column at a time, so no utterance
        // attends to cache rows that have not been written.
        mask_.rows = n_batch_;
        mask_.capacity = capacity;
        mask_.cells.assign(cell_count(n_batch_, capacity), hidden_cell());
        return check_fit();
    }

    // Makes the capacity cover `position`, rebuilding the step graph if need be.
    auralis_status prepare(int32_t position) {
        // The old capacity is kept to tell whether the graph was rebuilt. Only a rebuild can bring
        // new tensors, so the fit check is skipped on the other steps.
        const int32_t old_capacity = mask_.capacity;
        const auralis_status status = grow_f16_mask(mask_, position, max_pos_, build_step_, io_);
        if (status == AURALIS_STATUS_OUT_OF_MEMORY) {
            engine_log(kLogError,
                       "%s: step graph allocation failed — out of memory. Lower auralis_session_params.n_ctx or the "
                       "batch size.",
                       kLogPrefix);
        }
        if (status != AURALIS_STATUS_OK) return status;
        return mask_.capacity == old_capacity ? AURALIS_STATUS_OK : check_fit();
    }

    // One computation at `position`: utterance i is fed feed(i).
    template <class Feed>
    auralis_status compute(int32_t position, Feed&& feed) {
        // Finished and inactive utterances are computed too, since the graph has a fixed batch
        // size; their results are ignored in take_tokens.
        for (size_t i = 0; i < tokens_.size(); ++i) {
            tokens_[i] = feed(i);
            positions_[i] = position;
            slots_[i] = position;
            // The current position is opened before the upload so that the token can attend to
            // itself, and earlier columns stay open from previous steps. At capacity 64, utterance
            // 2 at position 10 uses cell 2 * 64 + 10 = 138.
            mask_.cells[i * static_cast<size_t>(mask_.capacity) + static_cast<size_t>(position)] = visible_cell();
        }
        // Everything is uploaded again at each step, the whole mask included, because prepare may
        // have replaced the tensors since the last one.
        ggml_backend_tensor_set(io_.token_ids, tokens_.data(), 0, tokens_.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io_.pos_ids, positions_.data(), 0, positions_.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io_.kv_idx, slots_.data(), 0, slots_.size() * sizeof(int64_t));
        ggml_backend_tensor_set(io_.mask, mask_.cells.data(), 0, mask_.cells.size() * sizeof(ggml_fp16_t));
        const ggml_status status = ggml_backend_sched_graph_compute(sched_, io_.graph);
        if (status != GGML_STATUS_SUCCESS) {
            engine_log(kLogError, "%s: step compute failed (%d)", kLogPrefix, static_cast<int>(status));
            return AURALIS_STATUS_BACKEND_ERROR;
        }
        ggml_backend_tensor_get(io_.argmax, argmax_.data(), 0, argmax_.size() * sizeof(int32_t));
        ++computations_;
        return AURALIS_STATUS_OK;
    }

    int32_t argmax(size_t utterance) const { return argmax_[utterance]; }
    int32_t computations() const { return computations_; }

private:
    auralis_status check_fit() const {
        if (step_fits(io_, n_batch_, mask_.capacity)) return AURALIS_STATUS_OK;
        engine_log(kLogError, "%s: the step graph does not hold the inputs and outputs of %d utterances at capacity %d",
                   kLogPrefix, n_batch_, mask_.capacity);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }

    ggml_backend_sched_t sched_;
    // Held by reference, so the builder must outlive the runner.
    const EncDecStepBuilder& build_step_;
    int32_t n_batch_;
    int32_t max_pos_;
    EncDecStepIO io_;
    F16Mask mask_;
    std::vector<int32_t> tokens_;
    std::vector<int32_t> positions_;
    std::vector<int64_t> slots_;
    std::vector<int32_t> argmax_;
    int32_t computations_ = 0;
};

// Per-utterance decoding state.
struct Utterance {
    // Also set from the start for inactive utterances, which keeps their outputs untouched.
    bool done = false;
    bool repeated = false;
    int32_t last = 0;
};

// Every unfinished utterance takes its argmax: end-of-stream finishes it;
// any other token is appended to its output and, when asked, checked by the
// per-step repetition guard.
void take_tokens(const StepRunner& runner, std::vector<Utterance>& utterances, int32_t eos,
                 std::vector<std::vector<int32_t>>& outputs, bool check_repetition, const char* label) {
    for (size_t i = 0; i < utterances.size(); ++i) {
        Utterance& u = utterances[i];
        if (u.done) continue;
        // The token is kept because the next computation feeds it back as this utterance's input.
        u.last = runner.argmax(i);
        // End-of-stream is tested before the append, so it never enters the output.
        if (u.last == eos) {
            u.done = true;
            continue;
        }
        outputs[i].push_back(u.last);
        if (check_repetition && repetition_guard(outputs[i], label, kLogWarning)) u.done = u.repeated = true;
    }
}

bool all_done(const std::vector<Utterance>& utterances) {
    return std::all_of(utterances.begin(), utterances.end(), [](const Utterance& u) { return u.done; });
}

// The budget-stop treatment of utterances that never reached end-of-stream.
std::vector<uint8_t> finish_stop_reasons(const std::vector<Utterance>& utterances, const std::vector<bool>& active,
                                         std::vector<std::vector<int32_t>>& outputs, const char* label) {
    // Inactive utterances keep this default reason.
    std::vector<uint8_t> reasons(utterances.size(), kStopEndOfStream);
    for (size_t i = 0; i < utterances.size(); ++i) {
        if (!active[i]) continue;
        // A repetition also sets done, so it has to be tested first or it would pass for a normal
        // end.
        if (utterances[i].repeated) {
            reasons[i] = kStopRepetition;
        } else if (!utterances[i].done) {
            reasons[i] = kStopBudget;
            trim_repeats_at_budget_stop(outputs[i], label);
        }
    }
    return reasons;
}

}  // namespace

auralis_status grow_f16_mask(F16Mask& mask, int32_t position, int32_t max_pos, const EncDecStepBuilder& build_step,
                             EncDecStepIO& io) {
    // Position p needs p + 1 columns; the sum is 64-bit so that the largest position does not
    // overflow.
    const int64_t needed = int64_t{position} + 1;
    if (mask.capacity >= needed) return AURALIS_STATUS_OK;
    // Starting from at least 1 matters because doubling 0 would never make progress.
    int64_t candidate = std::max(mask.capacity, 1);
    while (candidate < max_pos && candidate < needed) candidate *= 2;
    // Growing from 64 to cover position 64 gives 128, or 100 when max_pos is 100. Doubling keeps
    // graph rebuilds rare.
    const int32_t capacity = static_cast<int32_t>(std::min<int64_t>(candidate, max_pos));
    // At the ceiling this reports success without covering the position, so callers must keep
    // positions below max_pos.
    if (capacity == mask.capacity) return AURALIS_STATUS_OK;
    F16Mask grown;
    grown.rows = mask.rows;
    grown.capacity = capacity;
    grown.cells.assign(cell_count(mask.rows, capacity), hidden_cell());
    // Columns before `position` have been written by every row of the batch, so they are reopened;
    // the column at `position` is left for compute to open.
    const int32_t shown = std::clamp(position, 0, capacity);
    for (size_t row = 0; row < static_cast<size_t>(mask.rows); ++row) {
        std::fill_n(grown.cells.begin() + static_cast<std::ptrdiff_t>(row * static_cast<size_t>(capacity)), shown,
                    visible_cell());
    }
    // The mask is replaced before the build, so after a failed build it no longer matches the old
    // graph and decoding must stop.
    mask = std::move(grown);
    return build_step(capacity, io);
}

auralis_status batched_decode(SessionCore& session, ggml_backend_sched_t sched, const EncDecStepBuilder& build_step,
                              std::span<const int32_t> prompt, int32_t n_prompt, int32_t capacity, int32_t max_steps,
                              int32_t max_pos, int32_t eos, int32_t n_batch, const std::vector<bool>& active,
                              std::vector<std::vector<int32_t>>& outputs, int32_t* n_computations,
                              std::vector<uint8_t>* stop_reasons, const char* label) {
    if (!call_is_valid(sched, build_step, prompt, n_prompt, capacity, max_pos, n_batch, active, outputs)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    StepRunner runner(sched, build_step, n_batch, max_pos);
    auralis_status status = runner.build(capacity);
    if (status != AURALIS_STATUS_OK) return status;

    std::vector<Utterance> utterances(static_cast<size_t>(n_batch));
    for (size_t i = 0; i < utterances.size(); ++i) utterances[i].done = !active[i];

    // Teacher forcing: every utterance reads the shared prompt.
    for (int32_t p = 0; p < n_prompt; ++p) {
        if (abort_requested(session)) return AURALIS_STATUS_ABORTED;
        if ((status = runner.prepare(p)) != AURALIS_STATUS_OK) return status;
        const int32_t token = prompt[static_cast<size_t>(p)];
        // Every prompt step fills the cache, but only the last one's argmax is used.
        if ((status = runner.compute(p, [&](size_t) { return token; })) != AURALIS_STATUS_OK) return status;
    }
    const char* tag = label != nullptr ? label : kLogPrefix;
    take_tokens(runner, utterances, eos, outputs, false, tag);  // the last prompt step yields the first tokens

    // Generation: each utterance is fed its own last token, a finished one end-of-stream.
    int32_t p = n_prompt;
    // k counts tokens and starts at 1 because the prompt already gave the first. With n_prompt 3
    // and max_steps 4, positions 0 to 5 are computed, giving at most 4 tokens each.
    for (int32_t k = 1; k < max_steps; ++k, ++p) {
        if (abort_requested(session)) return AURALIS_STATUS_ABORTED;
        // Leaving here is not an error: utterances still unfinished at max_pos are reported as
        // stopped by the budget.
        if (all_done(utterances) || int64_t{p} + 1 > max_pos) break;
        if ((status = runner.prepare(p)) != AURALIS_STATUS_OK) return status;
        status = runner.compute(p, [&](size_t i) { return utterances[i].done ? eos : utterances[i].last; });
        if (status != AURALIS_STATUS_OK) return status;
        take_tokens(runner, utterances, eos, outputs, true, tag);
    }

    // The optional results are written only on success; an abort or error returns earlier and
    // leaves them unchanged, though outputs may already hold tokens.
    if (n_computations != nullptr) *n_computations = runner.computations();
    std::vector<uint8_t> reasons = finish_stop_reasons(utterances, active, outputs, tag);
    if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
