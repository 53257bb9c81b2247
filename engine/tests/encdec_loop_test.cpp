// The batched encoder-decoder decode loop against a scripted step graph: a
// custom operation turns each step's inputs into logits whose largest entry
// is the token a script names for (utterance, position), so the expected
// outputs are known, and it records every input the loop fed. Covers the
// outputs and stop reasons, the inputs of each step, capacity growth, the
// repetition guard, the argument checks and every failure path.
#include "blocks/decoding/encdec_loop.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "runtime/session.h"

namespace {

// Fed as the end-of-stream token in every decode here and also what a script yields once it runs
// out, so no scripted sequence may contain 2 as ordinary text.
constexpr int32_t kEos = 2;
// Width of one utterance's logits row. Scripted tokens index straight into that row, so each must
// lie in [0, 512); the largest used below is 139, from counting(100, 40).
constexpr int32_t kVocab = 512;
// A negative value no real computation count can equal. Finding it still in place after a call
// shows that the loop did not write the count.
constexpr int32_t kNotStored = -77;

// What one graph computation was fed.
struct StepInputs {
    // Read from the mask's first dimension inside the operation, so it is the capacity of the
    // graph that really ran, not the one asked of the builder.
    int32_t capacity = 0;
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    std::vector<int64_t> slots;
    std::vector<std::vector<int32_t>> visible;  // per row, the visible cells
};

// The utterance's emitted tokens in order; end-of-stream follows the last.
using Sequences = std::vector<std::vector<int32_t>>;

// A step builder whose graph emits scripted tokens. The token of utterance
// i at position p (p >= n_prompt - 1) is sequences[i][p - n_prompt + 1],
// then end-of-stream.
class ScriptedStep {
public:
    // The abort callback and the custom operation both hold `this`, so the object must stay at one
    // address while its graphs can run; that is why copying is deleted.
    ScriptedStep(int32_t n_batch, int32_t n_prompt, Sequences sequences)
        : n_batch_(n_batch), n_prompt_(n_prompt), sequences_(std::move(sequences)) {
        backend_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend_, 1);
        ggml_backend_cpu_set_abort_callback(backend_, &ScriptedStep::abort_compute, this);
        sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, kGraphNodes, false, false);
    }
    // The scheduler goes before the backend it was created on. The context is null when the
    // builder never got as far as making a graph, as in the refused calls.
    ~ScriptedStep() {
        ggml_backend_sched_free(sched_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    ScriptedStep(const ScriptedStep&) = delete;
    ScriptedStep& operator=(const ScriptedStep&) = delete;

    ggml_backend_sched_t sched() const { return sched_; }
    // The returned builder captures `this`, so it must not be called after the ScriptedStep is
    // gone.
    auralis::EncDecStepBuilder builder() {
        return [this](int32_t capacity, auralis::EncDecStepIO& io) { return build(capacity, io); };
    }

    // Failure injection: the status of the n-th builder call (0-based), the
    // computation that fails, and a mask too small for the batch.
    std::map<int, auralis_status> build_statuses;
    // Compared with the 0-based index of each computation; -1 matches none, so by default nothing
    // fails.
    int failing_compute = -1;
    // Makes the mask one cell wide whatever the capacity: at capacity 4 with 2 utterances it holds
    // 2 cells where 8 are needed.
    bool short_mask = false;

    std::vector<int32_t> capacities;  // one per builder call
    std::vector<StepInputs> steps;    // one per computation

private:
    // Bounds both the graph and the metadata context. One build makes six tensors: four inputs,
    // the logits and the argmax.
    static constexpr int kGraphNodes = 16;

    // Replaces the previous graph with one of the requested capacity. The call is recorded before
    // any injected failure, so `capacities` also lists failed calls, and an injected failure
    // returns with `io` untouched and the previous graph still alive.
    auralis_status build(int32_t capacity, auralis::EncDecStepIO& io) {
        const int call = static_cast<int>(capacities.size());
        capacities.push_back(capacity);
        if (build_statuses.count(call)) return build_statuses[call];
        // The scheduler still refers to the tensors of the last graph, so it is reset before the
        // context that owns them is freed, and before another graph is allocated on it.
        ggml_backend_sched_reset(sched_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        // The context is created with no_alloc set, so it holds tensor and graph metadata; the
        // data memory comes from the scheduler's allocation at the end.
        ctx_ = ggml_init(
            {ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), nullptr, true});
        io.token_ids = input(GGML_TYPE_I32, n_batch_, 1);
        io.pos_ids = input(GGML_TYPE_I32, n_batch_, 1);
        io.kv_idx = input(GGML_TYPE_I64, n_batch_, 1);
        io.mask = input(GGML_TYPE_F16, short_mask ? 1 : capacity, n_batch_);
        // This order is the contract with scripted_logits, which reads the same tensors back as
        // src[0] to src[3]. Being sources of the operation also makes them part of the graph, so
        // the scheduler allocates them.
        ggml_tensor* args[] = {io.token_ids, io.pos_ids, io.kv_idx, io.mask};
        // One task, so the operation body runs on a single thread and can append to `steps`
        // without locking.
        ggml_tensor* logits = ggml_custom_4d(ctx_, GGML_TYPE_F32, kVocab, n_batch_, 1, 1, args, 4,
                                             &ScriptedStep::scripted_logits, 1, this);
        // Reduces each utterance's row of kVocab logits to the index of its largest entry, which
        // gives one I32 token per utterance.
        io.argmax = ggml_argmax(ctx_, logits);
        // Marked as an output so that the allocator does not reuse its memory before the loop has
        // read it.
        ggml_set_output(io.argmax);
        io.graph = ggml_new_graph_custom(ctx_, kGraphNodes, false);
        ggml_build_forward_expand(io.graph, io.argmax);
        if (!ggml_backend_sched_alloc_graph(sched_, io.graph)) return AURALIS_STATUS_OUT_OF_MEMORY;
        return AURALIS_STATUS_OK;
    }

    ggml_tensor* input(ggml_type type, int64_t ne0, int64_t ne1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx_, type, ne0, ne1);
        ggml_set_input(t);
        return t;
    }

    // With n_prompt 3 and the sequence {5, 6}, position 2 (the last prompt token) gives 5,
    // position 3 gives 6 and position 4 gives end-of-stream. Earlier prompt positions give 0, a
    // prediction that must not show up in the outputs.
    int32_t token_for(int32_t utterance, int32_t position) const {
        const int32_t index = position - (n_prompt_ - 1);
        const std::vector<int32_t>& sequence = sequences_[static_cast<size_t>(utterance)];
        if (index < 0) return 0;
        return index < static_cast<int32_t>(sequence.size()) ? sequence[static_cast<size_t>(index)] : kEos;
    }

    // Runs as the graph's computation: for every utterance it records the inputs it was fed, then
    // writes a row that is 0 except for a 1 at the scripted token, so the argmax picks that token.
    // The token depends on the position fed, so a wrong position would also give wrong output.
    static void scripted_logits(ggml_tensor* dst, int, int, void* user_data) {
        auto* self = static_cast<ScriptedStep*>(user_data);
        const auto* tokens = static_cast<const int32_t*>(dst->src[0]->data);
        const auto* positions = static_cast<const int32_t*>(dst->src[1]->data);
        const auto* slots = static_cast<const int64_t*>(dst->src[2]->data);
        const auto* mask = static_cast<const ggml_fp16_t*>(dst->src[3]->data);
        const int64_t capacity = dst->src[3]->ne[0];
        StepInputs seen;
        seen.capacity = static_cast<int32_t>(capacity);
        auto* logits = static_cast<float*>(dst->data);
        for (int32_t i = 0; i < self->n_batch_; ++i) {
            seen.tokens.push_back(tokens[i]);
            seen.positions.push_back(positions[i]);
            seen.slots.push_back(slots[i]);
            std::vector<int32_t> row;
            for (int64_t p = 0; p < capacity; ++p) {
                // The mask has capacity cells per utterance, one utterance after another, so cell
                // p of utterance i is at i * capacity + p.
                const float cell = ggml_fp16_to_fp32(mask[i * capacity + p]);
                if (cell == 0.0f) row.push_back(static_cast<int32_t>(p));
                // A non-fatal check: a bad cell fails the test, yet the operation still fills its
                // logits and the decode can go on.
                EXPECT_TRUE(cell == 0.0f || (std::isinf(cell) && cell < 0)) << "mask cells are 0 or -inf";
            }
            seen.visible.push_back(row);
            float* utterance_logits = logits + static_cast<size_t>(i) * kVocab;
            std::fill(utterance_logits, utterance_logits + kVocab, 0.0f);
            utterance_logits[self->token_for(i, positions[i])] = 1.0f;
        }
        // Taken before the push, while the size of `steps` is still this computation's 0-based
        // index. The abort callback reads the flag once this node is done, so the failing
        // computation is recorded too.
        self->failing_now_ = static_cast<int>(self->steps.size()) == self->failing_compute;
        self->steps.push_back(std::move(seen));
    }

    // The CPU backend asks this between graph nodes; true ends the computation with
    // GGML_STATUS_ABORTED, whose value is 1, the number in the expected error message.
    static bool abort_compute(void* user_data) { return static_cast<ScriptedStep*>(user_data)->failing_now_; }

    int32_t n_batch_;
    int32_t n_prompt_;
    Sequences sequences_;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* ctx_ = nullptr;
    bool failing_now_ = false;
};

// One decode call's arguments, with defaults a test overrides.
struct Call {
    // May hold more tokens than n_prompt: the one-token case keeps all three and sets n_prompt to
    // 1. The reverse, n_prompt 4 with three tokens, is refused.
    std::vector<int32_t> prompt = {50, 51, 52};
    int32_t n_prompt = 3;
    int32_t capacity = 8;
    int32_t max_steps = 100;
    int32_t max_pos = 128;
    std::vector<bool> active;  // empty = all active
};

// Starts from values a finished decode would not leave, so a test can tell a result that was
// stored from one left alone on failure.
struct Outcome {
    auralis_status status = AURALIS_STATUS_OK;
    std::vector<std::vector<int32_t>> outputs;
    int32_t computations = kNotStored;
    std::vector<uint8_t> reasons = {99};
};

// Expands an empty `active` to all true and sizes the outputs to the batch, as the loop requires.
// Tests that need a mismatch call batched_decode directly.
Outcome decode(ScriptedStep& step, const Call& call, int32_t n_batch, auralis::SessionCore& session) {
    Outcome out;
    out.outputs.resize(static_cast<size_t>(n_batch));
    const std::vector<bool> active =
        call.active.empty() ? std::vector<bool>(static_cast<size_t>(n_batch), true) : call.active;
    out.status = auralis::batched_decode(session, step.sched(), step.builder(), call.prompt, call.n_prompt,
                                         call.capacity, call.max_steps, call.max_pos, kEos, n_batch, active,
                                         out.outputs, &out.computations, &out.reasons);
    return out;
}

// A new session for each call, so an abort flag or callback cannot carry over between cases.
Outcome decode(ScriptedStep& step, const Call& call, int32_t n_batch) {
    auralis_session session;
    return decode(step, call, n_batch, session);
}

// The n consecutive values from `from`: counting(10, 4) is 10, 11, 12, 13. A negative n would turn
// into a huge size, so callers clamp it.
std::vector<int32_t> counting(int32_t from, int32_t n) {
    std::vector<int32_t> out(static_cast<size_t>(n));
    std::iota(out.begin(), out.end(), from);
    return out;
}

TEST(BatchedDecode, OutputsAndStopReasons) {
    auto with = [](auto change) {
        Call call;
        change(call);
        return call;
    };
    const struct {
        const char* what;
        Sequences sequences;
        Call call;
        std::vector<std::vector<int32_t>> outputs;
        // As the cases show, 0 stands for end-of-stream and also for an inactive utterance, 1 for
        // the step budget or the position cap, and 2 for the repetition guard.
        std::vector<uint8_t> reasons;
        // The last prompt computation already yields the first token. So n tokens followed by
        // end-of-stream take n_prompt + n computations (3 + 4 = 7 for the longest of the second
        // case), and n tokens cut by the budget take n_prompt + n - 1 (3 + 4 - 1 = 6).
        int32_t computations;
    } cases[] = {
        {"all end at the first generated token", {{}, {}, {}}, {}, {{}, {}, {}}, {0, 0, 0}, 3},
        {"stops at different steps", {{5, 6}, {7}, {8, 9, 10, 11}}, {}, {{5, 6}, {7}, {8, 9, 10, 11}}, {0, 0, 0}, 7},
        {"an inactive utterance",
         {{5, 6}, {7, 8}},
         with([](Call& c) {
             // The second utterance has a script of its own, so its empty output shows that the
             // loop discards what an inactive row predicts.
             c.active = {true, false};
         }),
         {{5, 6}, {}},
         {0, 0},
         5},
        {"max_steps 1", {{5, 6}, {}}, with([](Call& c) { c.max_steps = 1; }), {{5}, {}}, {1, 0}, 3},
        {"budget stop",
         {counting(10, 9), {7}},
         with([](Call& c) { c.max_steps = 4; }),
         {counting(10, 4), {7}},
         {1, 0},
         6},
        {"position cap", {counting(10, 9)}, with([](Call& c) { c.max_pos = 5; }), {counting(10, 3)}, {1}, 5},
        {"one-token prompt", {{5}}, with([](Call& c) { c.n_prompt = 1; }), {{5}}, {0}, 2},
        {"a repeating utterance stops, the other goes on",
         {std::vector<int32_t>(90, 7), counting(10, 80)},
         {},
         {{7}, counting(10, 80)},
         {2, 0},
         3 + 80},
        {"a 2-token loop after some text",
         {[] {
             std::vector<int32_t> s = {20, 21};
             // 40 pairs make 80 loop tokens, more than the 64 after which the guard is expected to
             // stop, so the script does not reach end-of-stream first. The stop comes at 2 + 64 =
             // 66 tokens, hence 3 + 66 - 1 computations, and one copy of the pair is kept.
             for (int i = 0; i < 40; ++i) s.insert(s.end(), {30, 31});
             return s;
         }()},
         {},
         {{20, 21, 30, 31}},
         {2},
         3 + 2 + 64 - 1},
        {"the budget stop trims a loop",
         {std::vector<int32_t>(50, 9)},
         with([](Call& c) { c.max_steps = 40; }),
         {{9}},
         {1},
         3 + 39},
    };
    for (const auto& c : cases) {
        const int32_t n_batch = static_cast<int32_t>(c.sequences.size());
        ScriptedStep step(n_batch, c.call.n_prompt, c.sequences);
        log_capture::LogCapture log;
        const Outcome out = decode(step, c.call, n_batch);
        EXPECT_EQ(out.status, AURALIS_STATUS_OK) << c.what;
        EXPECT_EQ(out.outputs, c.outputs) << c.what;
        EXPECT_EQ(out.reasons, c.reasons) << c.what;
        EXPECT_EQ(out.computations, c.computations) << c.what;
        // Compares the count the loop reports with the number of times the graph really ran.
        EXPECT_EQ(static_cast<int32_t>(step.steps.size()), c.computations) << c.what;
    }
}

TEST(BatchedDecode, GuardMessages) {
    {
        // The second utterance ends normally after one token, so the single line expected below
        // belongs to the repeating one.
        ScriptedStep step(2, 3, {std::vector<int32_t>(90, 7), {5}});
        log_capture::LogCapture log;
        ASSERT_EQ(decode(step, Call{}, 2).status, AURALIS_STATUS_OK);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, 2);
        EXPECT_EQ(log.lines()[0].text,
                  "batched decode: output began repeating a 1-token block; decode stopped with the repeats dropped "
                  "(1 tokens kept). The transcript may be incomplete.");
    }
    {
        ScriptedStep step(1, 3, {std::vector<int32_t>(50, 9)});
        log_capture::LogCapture log;
        Call call;
        // The budget of 40 runs out before the guard stops the decode. 40 tokens were generated
        // and one copy of the block is kept, which leaves the 39 dropped tokens of the message.
        call.max_steps = 40;
        ASSERT_EQ(decode(step, call, 1).status, AURALIS_STATUS_OK);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, 2);
        EXPECT_EQ(log.lines()[0].text,
                  "batched decode: dropped 39 tokens of a repeating 1-token block at the budget stop");
    }
}

TEST(BatchedDecode, InputsOfEachStep) {
    // Utterance 0 ends after two tokens, utterance 1 after four; utterance 2
    // is inactive.
    ScriptedStep step(3, 3, {{5, 6}, {7, 8, 9, 10}, {11, 12}});
    Call call;
    call.capacity = 16;
    call.active = {true, true, false};
    ASSERT_EQ(decode(step, call, 3).status, AURALIS_STATUS_OK);
    const std::vector<std::vector<int32_t>> fed = {
        {50, 50, 50},    {51, 51, 51},     {52, 52, 52},  // the prompt, to every utterance
        {5, 7, kEos},    {6, 8, kEos},                    // each active utterance's last token
        {kEos, 9, kEos}, {kEos, 10, kEos},                // a finished utterance is fed end-of-stream
    };
    // Three prompt steps plus four, one for each token of the longest active utterance; the
    // inactive one adds none.
    ASSERT_EQ(step.steps.size(), fed.size());
    for (size_t p = 0; p < fed.size(); ++p) {
        const StepInputs& s = step.steps[p];
        const int32_t position = static_cast<int32_t>(p);
        EXPECT_EQ(s.tokens, fed[p]) << "step " << p;
        EXPECT_EQ(s.positions, std::vector<int32_t>(3, position)) << "step " << p;
        EXPECT_EQ(s.slots, std::vector<int64_t>(3, position)) << "step " << p;
        // Finished and inactive rows get the same mask as the rest: at step p, cells 0 to p are
        // visible, the one being written included.
        EXPECT_EQ(s.visible, std::vector<std::vector<int32_t>>(3, counting(0, position + 1))) << "step " << p;
    }
}

// A step at position p needs p + 1 cells. When they run out the loop asks the builder for twice
// the capacity, bounded by max_pos; from 0 it goes to 1 first, since doubling 0 gets nowhere.
TEST(BatchedDecode, CapacityGrowsByDoublingUpToThePositionCap) {
    const struct {
        const char* what;
        int32_t capacity;
        int32_t max_pos;
        std::vector<int32_t> capacities;  // of the builder calls
    } cases[] = {
        {"4 to 8 at position 4, to 16 at 8, then the cap", 4, 20, {4, 8, 16, 20}},
        {"capped at 12", 4, 12, {4, 8, 12}},
        {"from zero", 0, 20, {0, 1, 2, 4, 8, 16, 20}},
        {"already enough", 64, 20, {64}},
    };
    for (const auto& c : cases) {
        // 40 tokens each are more than the 20 positions allow, so neither utterance reaches
        // end-of-stream and the position cap ends every case.
        ScriptedStep step(2, 3, {counting(10, 40), counting(100, 40)});
        Call call;
        call.capacity = c.capacity;
        call.max_pos = c.max_pos;
        const Outcome out = decode(step, call, 2);
        ASSERT_EQ(out.status, AURALIS_STATUS_OK) << c.what;
        EXPECT_EQ(step.capacities, c.capacities) << c.what;
        ASSERT_EQ(static_cast<int32_t>(step.steps.size()), c.max_pos) << c.what << ": one step per position";
        for (size_t p = 0; p < step.steps.size(); ++p) {
            const int32_t capacity = step.steps[p].capacity;
            EXPECT_GE(capacity, static_cast<int32_t>(p) + 1) << c.what << ", position " << p;
            // The cap limits growth, not the starting capacity: a call that starts at 64 with
            // max_pos 20 stays at 64, hence the larger of the two.
            EXPECT_LE(capacity, std::max(c.capacity, c.max_pos)) << c.what << ", position " << p;
            // After a growth the new mask must show all earlier cells again, not just the newest.
            // The second utterance is checked because its row starts at an offset that depends on
            // the new capacity.
            EXPECT_EQ(step.steps[p].visible[1], counting(0, static_cast<int32_t>(p) + 1))
                << c.what << ", position " << p;
        }
        // Both stop at the position cap, which is reported with the same reason as the step
        // budget.
        EXPECT_EQ(out.reasons, (std::vector<uint8_t>{1, 1})) << c.what;
    }
}

// Each case breaks one argument, and the call must be refused before any graph is built.
TEST(BatchedDecode, RefusesBadCalls) {
    auto with = [](auto change) {
        Call call;
        change(call);
        return call;
    };
    const struct {
        const char* what;
        Call call;
        int32_t n_batch;
        // Kept apart from n_batch so that a case can pass an output list of the wrong length.
        size_t n_outputs;
        bool no_sched;
        bool no_builder;
    } cases[] = {
        {"no utterances", with([](Call& c) { c.active = {}; }), 0, 0, false, false},
        {"active flags not sized to the batch", with([](Call& c) { c.active = {true}; }), 2, 2, false, false},
        {"outputs not sized to the batch", {}, 2, 1, false, false},
        {"empty prompt", with([](Call& c) { c.n_prompt = 0; }), 1, 1, false, false},
        {"prompt longer than the cap", with([](Call& c) { c.max_pos = 2; }), 1, 1, false, false},
        {"n_prompt past the prompt", with([](Call& c) { c.n_prompt = 4; }), 1, 1, false, false},
        {"negative capacity", with([](Call& c) { c.capacity = -1; }), 1, 1, false, false},
        {"no scheduler", {}, 1, 1, true, false},
        {"no step builder", {}, 1, 1, false, true},
    };
    for (const auto& c : cases) {
        // The fixture is given at least one utterance even when the decode call itself asks for
        // none.
        ScriptedStep step(std::max(c.n_batch, 1), 3, Sequences(2, std::vector<int32_t>{5}));
        auralis_session session;
        std::vector<std::vector<int32_t>> outputs(c.n_outputs);
        const std::vector<bool> active = c.call.active.empty() && c.n_batch > 0
                                             ? std::vector<bool>(static_cast<size_t>(c.n_batch), true)
                                             : c.call.active;
        const auralis::EncDecStepBuilder builder = c.no_builder ? auralis::EncDecStepBuilder{} : step.builder();
        // Called without the two trailing result pointers, which the loop takes as optional.
        EXPECT_EQ(auralis::batched_decode(session, c.no_sched ? nullptr : step.sched(), builder, c.call.prompt,
                                          c.call.n_prompt, c.call.capacity, c.call.max_steps, c.call.max_pos, kEos,
                                          c.n_batch, active, outputs),
                  AURALIS_STATUS_INVALID_ARGUMENT)
            << c.what;
        EXPECT_TRUE(step.capacities.empty()) << c.what << ": the builder was called";
    }
}

// The builder's status must come back unchanged, with the tokens decoded so far kept. Of the
// injected failures, only running out of memory during growth is expected to log a line; the same
// status on the first call is passed on silently.
TEST(BatchedDecode, BuilderFailures) {
    const struct {
        const char* what;
        std::map<int, auralis_status> statuses;
        bool short_mask;
        auralis_status status;
        const char* message;          // the one error line, or null for none
        std::vector<int32_t> output;  // tokens kept before the failure
    } cases[] = {
        {"first call fails", {{0, AURALIS_STATUS_GGUF_LOAD_ERROR}}, false, AURALIS_STATUS_GGUF_LOAD_ERROR, nullptr, {}},
        {"first call out of memory",
         {{0, AURALIS_STATUS_OUT_OF_MEMORY}},
         false,
         AURALIS_STATUS_OUT_OF_MEMORY,
         nullptr,
         {}},
        {"growth out of memory",
         {{1, AURALIS_STATUS_OUT_OF_MEMORY}},
         false,
         AURALIS_STATUS_OUT_OF_MEMORY,
         "batched decode: step graph allocation failed — out of memory. Lower auralis_session_params.n_ctx or the "
         "batch size.",
         {10, 11}},
        {"growth fails otherwise",
         {{2, AURALIS_STATUS_GGUF_LOAD_ERROR}},
         false,
         AURALIS_STATUS_GGUF_LOAD_ERROR,
         nullptr,
         {10, 11, 12, 13, 14, 15}},
        {"a mask too small for the batch",
         {},
         true,
         AURALIS_STATUS_INVALID_ARGUMENT,
         "batched decode: the step graph does not hold the inputs and outputs of 2 utterances at capacity 4",
         {}},
    };
    for (const auto& c : cases) {
        ScriptedStep step(2, 3, {counting(10, 20), counting(40, 20)});
        step.build_statuses = c.statuses;
        step.short_mask = c.short_mask;
        Call call;
        // Places the growth calls. Builder call 1 comes at position 4, when positions 2 and 3 have
        // produced 10 and 11; call 2 comes at position 8, after six tokens, 10 to 15.
        call.capacity = 4;
        log_capture::LogCapture log;
        const Outcome out = decode(step, call, 2);
        EXPECT_EQ(out.status, c.status) << c.what;
        EXPECT_EQ(out.outputs[0], c.output) << c.what;
        // A decode that fails leaves both the computation count and the stop reasons as the caller
        // set them.
        EXPECT_EQ(out.computations, kNotStored) << c.what;
        EXPECT_EQ(out.reasons, std::vector<uint8_t>{99}) << c.what;
        if (c.message == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << c.what;
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << c.what;
            EXPECT_EQ(log.lines()[0].level, 3) << c.what;
            EXPECT_EQ(log.lines()[0].text, c.message) << c.what;
        }
    }
}

// The indices cover the first prompt step, the last prompt step, the first generated token fed
// back and a later one.
TEST(BatchedDecode, AFailingComputationAtAnyStep) {
    for (int failing : {0, 2, 3, 6}) {
        ScriptedStep step(1, 3, {counting(10, 20)});
        step.failing_compute = failing;
        log_capture::LogCapture log;
        const Outcome out = decode(step, Call{}, 1);
        // The backend's own callback stopped the computation, not the session's, so the status is
        // a backend error and not ABORTED.
        EXPECT_EQ(out.status, AURALIS_STATUS_BACKEND_ERROR) << "step " << failing;
        EXPECT_TRUE(log.has(3, "batched decode: step compute failed (1)")) << "step " << failing;
        // The failing computation contributes no token. Computation 2 would yield the first one,
        // so failing there keeps none, failing at 3 keeps {10} and failing at 6 keeps 10 to 13;
        // max covers a failure inside the prompt.
        EXPECT_EQ(out.outputs[0], counting(10, std::max(failing - 2, 0))) << "step " << failing;
        EXPECT_EQ(out.computations, kNotStored) << "step " << failing;
    }
}

// Answers true on the n-th question (0-based).
struct AbortAt {
    int at;
    int asked = 0;
    static bool ask(void* self) {
        auto* a = static_cast<AbortAt*>(self);
        // True for exactly one question and false again afterwards, so the loop has to act on the
        // first true answer.
        return a->asked++ == a->at;
    }
};

// The loop asks once before each computation, so answering true to question n leaves exactly n
// computations done. With n = 5 these are positions 0 to 4, and positions 2 to 4 produced 10, 11
// and 12.
TEST(BatchedDecode, AbortCallbackStopsTheLoop) {
    const struct {
        const char* what;
        int at;
        int32_t computations;
        std::vector<int32_t> output;
    } cases[] = {
        {"before the first step", 0, 0, {}},
        {"during the prompt", 2, 2, {}},
        {"during generation", 5, 5, {10, 11, 12}},
    };
    for (const auto& c : cases) {
        ScriptedStep step(1, 3, {counting(10, 20)});
        auralis_session session;
        AbortAt abort{c.at};
        session.abort_cb = &AbortAt::ask;
        session.abort_user_data = &abort;
        const Outcome out = decode(step, Call{}, 1, session);
        EXPECT_EQ(out.status, AURALIS_STATUS_ABORTED) << c.what;
        // The stop must also be recorded on the session, not just returned as a status.
        EXPECT_TRUE(session.aborted) << c.what;
        EXPECT_EQ(static_cast<int32_t>(step.steps.size()), c.computations) << c.what;
        EXPECT_EQ(out.outputs[0], c.output) << c.what;
        EXPECT_EQ(out.reasons, std::vector<uint8_t>{99}) << c.what << ": stop reasons are stored only on completion";
    }
}

}  // namespace
