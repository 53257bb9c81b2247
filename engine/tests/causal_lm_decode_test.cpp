// The batched greedy decode loop on a real step graph: its argmax follows a
// scripted table of (token fed, position fed) -> next token, and each step
// writes, with ggml_set_rows at the sequence's cache row, the token fed and
// how many mask columns it saw. So the cache shows what the loop fed where,
// and a feed outside the cache would end the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/causal_lm/kv_cache.h"
#include "causal_lm_fixture.h"
#include "family/audio_llm/lm_batched_decode.h"
#include "log_capture.h"
#include "runtime/session.h"

namespace {

using auralis::BatchedDecodeInputs;
using auralis::LmDecodeStats;

// Token ids run from 0 to 15. Every script must return an id in this range, as the result is used
// as an index into a row of logits.
constexpr int32_t kVocab = 16;
constexpr int32_t kEos = 15;

using Script = std::function<int32_t(int32_t token, int32_t position)>;

// The step graph of B sequences over n_kv mask columns, its table and its
// cache of n_ctx rows per sequence (two values a row: token fed, columns
// visible).
class ScriptedStep {
public:
    // Builds the fixed data first (table, token values, cache), then the graph that reads and
    // writes it, and last the scheduler that allocates the graph. The table and cache have their
    // own buffers by then, so they keep their contents from step to step.
    ScriptedStep(int32_t B, int32_t n_kv, int32_t n_ctx, const Script& next) : n_ctx_(n_ctx) {
        backend_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend_, 1);
        table_ctx_ = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
        // One table row per token fed, holding n_kv groups of kVocab logits, one group per
        // position.
        ggml_tensor* table = ggml_new_tensor_2d(table_ctx_, GGML_TYPE_F32, int64_t(kVocab) * n_kv, kVocab);
        // The cache stores floats while the ids are integers, so the graph looks up each id's
        // float value here in order to record it.
        ggml_tensor* ids_as_values = ggml_new_tensor_2d(table_ctx_, GGML_TYPE_F32, 1, kVocab);
        table_buffer_ = ggml_backend_alloc_ctx_tensors(table_ctx_, backend_);
        std::vector<float> logits(size_t(ggml_nelements(table)), 0.0f), ids(kVocab);
        for (int32_t t = 0; t < kVocab; ++t) {
            ids[size_t(t)] = float(t);
            for (int32_t p = 0; p < n_kv; ++p) {
                // Sets a single 1 among zeros, so the argmax is exactly the scripted token. For
                // token 2 at position 3 with n_kv 16 the group starts at (2 * 16 + 3) * 16 = 560,
                // and count_up_to_end sets element 563.
                logits[(size_t(t) * n_kv + size_t(p)) * kVocab + size_t(next(t, p))] = 1.0f;
            }
        }
        ggml_backend_tensor_set(table, logits.data(), 0, logits.size() * sizeof(float));
        ggml_backend_tensor_set(ids_as_values, ids.data(), 0, ids.size() * sizeof(float));
        // One head of dimension 2 in one layer gives the two values of a row, and type 0 keeps
        // them as 32-bit floats, so ids and column counts are stored exactly.
        if (!auralis::kv_init_batched(cache_, backend_, n_ctx, 1, 2, 1, B, 0)) throw std::runtime_error("cache");

        ctx_ = ggml_init({ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true});
        auralis::LmStepGraph& s = step;
        s.input_ids = input(GGML_TYPE_I32, {B}, "step.input_ids");
        s.position = input(GGML_TYPE_I32, {B}, "step.position");
        s.kv_idx = input(GGML_TYPE_I64, {1, B}, "step.kv_idx");
        s.mask = input(GGML_TYPE_F16, {n_kv, 1, 1, B}, "step.mask");
        // The first lookup picks the table row of each sequence's token and splits it by position;
        // the second picks, inside each sequence's own slice, the logits at the position fed.
        ggml_tensor* by_token = ggml_reshape_3d(ctx_, ggml_get_rows(ctx_, table, s.input_ids), kVocab, n_kv, B);
        ggml_tensor* picked = ggml_get_rows(ctx_, by_token, ggml_reshape_2d(ctx_, s.position, 1, B));
        s.argmax = ggml_argmax(ctx_, ggml_reshape_2d(ctx_, picked, kVocab, B));
        ggml_set_name(s.argmax, "step.argmax");
        // Marks the result as an output so that the allocator does not reuse its memory before the
        // loop has read it.
        ggml_set_output(s.argmax);
        // Visible cells hold 0 and hidden ones negative infinity, so their exponentials are 1 and
        // 0 and the row sum counts the visible columns.
        ggml_tensor* visible = ggml_sum_rows(ctx_, ggml_exp(ctx_, ggml_cast(ctx_, s.mask, GGML_TYPE_F32)));
        ggml_tensor* record =
            ggml_concat(ctx_, ggml_get_rows(ctx_, ids_as_values, s.input_ids), ggml_reshape_2d(ctx_, visible, 1, B), 0);
        const size_t row = 2 * sizeof(float);
        // A view onto the cache memory itself, one slice of n_ctx rows per sequence, so what the
        // graph writes can be read from the cache afterwards.
        ggml_tensor* rows = ggml_view_3d(ctx_, cache_.k, 2, n_ctx, B, row, size_t(n_ctx) * row, 0);
        s.graph = ggml_new_graph(ctx_);
        // The argmax does not depend on the cache write, so the write has to be added to the graph
        // on its own or it would not be computed.
        ggml_build_forward_expand(s.graph, ggml_set_rows(ctx_, rows, ggml_reshape_3d(ctx_, record, 2, 1, B), s.kv_idx));
        ggml_build_forward_expand(s.graph, s.argmax);
        sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 256, false, false);
        if (!ggml_backend_sched_alloc_graph(sched_, s.graph)) throw std::runtime_error("sched");
    }
    // The scheduler and the buffers belong to the backend, so the backend goes last.
    ~ScriptedStep() {
        ggml_backend_sched_free(sched_);
        ggml_free(ctx_);
        auralis::kv_cache_free(cache_);
        ggml_backend_buffer_free(table_buffer_);
        ggml_free(table_ctx_);
        ggml_backend_free(backend_);
    }
    // The object owns raw handles; a copy would release them a second time.
    ScriptedStep(const ScriptedStep&) = delete;
    ScriptedStep& operator=(const ScriptedStep&) = delete;

    ggml_backend_sched_t sched() const { return sched_; }

    // What the loop fed sequence b at cache row p: {token, visible columns}.
    std::pair<int32_t, int32_t> fed(int32_t b, int32_t p) const {
        const std::vector<float> all = GraphRunner::values_of(cache_.k);
        // Sequences lie one after another with n_ctx rows of two values: sequence 1, row 3 with 16
        // rows starts at (16 + 3) * 2 = 38. Rows not yet fed read as {0, 0}, since the cache
        // starts zeroed.
        const size_t at = (size_t(b) * size_t(n_ctx_) + size_t(p)) * 2;
        return {int32_t(all[at]), int32_t(all[at + 1])};
    }

    auralis::LmStepGraph step;

private:
    ggml_tensor* input(ggml_type type, std::initializer_list<int64_t> extents, const char* name) {
        // Takes at most four extents. The tensor is flagged as an input so that the scheduler
        // gives it memory of its own before the graph runs.
        int64_t ne[4] = {1, 1, 1, 1};
        int dims = 0;
        for (int64_t e : extents) ne[dims++] = e;
        ggml_tensor* t = ggml_new_tensor(ctx_, type, dims, ne);
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    }

    int32_t n_ctx_;
    ggml_backend_t backend_ = nullptr;
    ggml_context* table_ctx_ = nullptr;
    ggml_backend_buffer_t table_buffer_ = nullptr;
    auralis::LmKvCache cache_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
};

// Scripts.
int32_t count_up_to_end(int32_t token, int32_t) { return token >= 5 ? kEos : token + 1; }
// Ignores the token and gives 1 to 13, so the output depends on the position alone and a wrong
// position shows. It cannot give the end token, which leaves the budget or the full cache to stop
// the sequence.
int32_t by_position(int32_t, int32_t position) { return position % 13 + 1; }
// Runs 1, 2, up to 10 and back to 1, a repeating block of ten tokens without an end.
int32_t ten_token_cycle(int32_t token, int32_t) { return token % 10 + 1; }
// Token 7 stays 7 for good, while a sequence starting at 3 still reaches its end token.
int32_t sevens_repeat(int32_t token, int32_t) { return token == 7 ? 7 : count_up_to_end(token, 0); }

// The state of one sequence after its prompt: the token to feed first and the number of cache rows
// already taken, which is also that token's position.
struct Sequence {
    bool active;
    int32_t token, n_past;
};

struct DecodeCase {
    const char* name;
    Script script;
    // The budget counts the given first token: a budget of 10 allows 9 steps.
    int32_t n_kv, n_ctx, budget;
    std::vector<Sequence> sequences;
    std::vector<std::vector<int32_t>> outputs;  // after the loop; each began with its first token
    // In the cases below 0 stands for an end token or an inactive sequence, 1 for the budget or
    // the full cache, and 2 for repetition found during the loop.
    std::vector<uint8_t> reasons;
    // Steps are shared by the batch, so the sequence that runs longest sets the count.
    int32_t steps;
    const char* warning;       // a line the loop logs, or ""
    bool rows_follow_outputs;  // no tokens were trimmed: the cache rows replay the outputs
};

struct DecodeRun {
    auralis_status status;
    std::vector<std::vector<int32_t>> outputs;
    LmDecodeStats stats;
    std::vector<uint8_t> reasons;
};

BatchedDecodeInputs inputs_of(const std::vector<Sequence>& sequences) {
    BatchedDecodeInputs in;
    for (const Sequence& s : sequences) {
        in.active.push_back(s.active ? 1 : 0);
        in.last_token.push_back(s.token);
        in.n_past.push_back(s.n_past);
    }
    return in;
}

// The loop appends to outputs the caller has begun: an active sequence brings its first token, an
// inactive one an empty list.
std::vector<std::vector<int32_t>> first_tokens(const std::vector<Sequence>& sequences) {
    std::vector<std::vector<int32_t>> out;
    for (const Sequence& s : sequences) {
        out.push_back(s.active ? std::vector<int32_t>{s.token} : std::vector<int32_t>{});
    }
    return out;
}

// The scripted step is a graph for one thread: a session that names no
// count decodes on one, so no thread trial runs beside the case.
DecodeRun decode(ScriptedStep& step, const DecodeCase& c, auralis::SessionCore& session) {
    // Fills in a count only where none was set, so the thread test keeps its four.
    if (session.n_threads == 0) session.n_threads = 1;
    DecodeRun run;
    run.outputs = first_tokens(c.sequences);
    // The values -1 and 99 are ones no finished decode in these tests reports, so a run that
    // leaves statistics and reasons unwritten can be told from one that fills them.
    run.stats.steps = -1;
    run.reasons = {99};
    run.status = auralis::lm_batched_decode(session, step.sched(), step.step, int32_t(c.sequences.size()), c.n_kv, kEos,
                                            c.budget, inputs_of(c.sequences), run.outputs, &run.stats, &run.reasons);
    return run;
}

// Both ends are included; from above to gives an empty list.
std::vector<int32_t> counting(int32_t from, int32_t to) {
    std::vector<int32_t> out;
    for (int32_t t = from; t <= to; ++t) out.push_back(t);
    return out;
}

std::vector<int32_t> repeated(const std::vector<int32_t>& block, int copies) {
    std::vector<int32_t> out;
    for (int i = 0; i < copies; ++i) out.insert(out.end(), block.begin(), block.end());
    return out;
}

// The expected output of the by_position script: the given token, then one token per step. For
// first 3, n_past 510 and 2 steps, 510 % 13 is 3 and 511 % 13 is 4, which gives {3, 4, 5}.
std::vector<int32_t> by_position_from(int32_t first, int32_t n_past, int32_t steps) {
    std::vector<int32_t> out = {first};
    for (int32_t k = 0; k < steps; ++k) out.push_back(by_position(0, n_past + k));
    return out;
}

std::vector<DecodeCase> decode_cases() {
    const std::vector<int32_t> cycle = counting(1, 10);
    // The inactive sequence carries token 999 and position -7, values out of range that must not
    // reach the graph. With a full cache, 16 rows less 13 taken leave 3 steps, while the other
    // sequence takes 16. The sevens stop after 63 steps, at 64 tokens, and one is kept; the
    // ten-token cycle reaches its budget of 40 and loses 30.
    return {
        {"middle sequence inactive",
         count_up_to_end,
         16,
         16,
         100,
         {{true, 1, 2}, {false, 999, -7}, {true, 3, 0}},
         {{1, 2, 3, 4, 5, kEos}, {}, {3, 4, 5, kEos}},
         {0, 0, 0},
         5,
         "",
         true},
        {"first token is the end token",
         count_up_to_end,
         16,
         16,
         100,
         {{true, kEos, 4}, {true, 4, 1}},
         {{kEos}, {4, 5, kEos}},
         {0, 0},
         2,
         "",
         true},
        {"every sequence done before the first step",
         count_up_to_end,
         16,
         16,
         100,
         {{true, kEos, 4}, {false, 0, 0}},
         {{kEos}, {}},
         {0, 0},
         0,
         "",
         true},
        {"budget of 10 with the first token given",
         by_position,
         32,
         32,
         10,
         {{true, 3, 0}},
         {by_position_from(3, 0, 9)},
         {1},
         9,
         "",
         true},
        {"the last cache rows",
         by_position,
         512,
         512,
         100,
         {{true, 3, 510}},
         {by_position_from(3, 510, 2)},
         {1},
         2,
         "",
         true},
        {"full cache while the other goes on",
         by_position,
         16,
         16,
         100,
         {{true, 2, 13}, {true, 2, 0}},
         {by_position_from(2, 13, 3), by_position_from(2, 0, 16)},
         {1, 1},
         16,
         "",
         true},
        {"repetition during the loop",
         sevens_repeat,
         128,
         128,
         200,
         {{true, 7, 0}, {true, 3, 0}},
         {{7}, {3, 4, 5, kEos}},
         {2, 0},
         63,
         "batched decode: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens "
         "kept). The transcript may be incomplete.",
         false},
        {"repetition found only at the budget stop",
         ten_token_cycle,
         64,
         64,
         40,
         {{true, 1, 0}},
         {cycle},
         {1},
         39,
         "batched decode: dropped 30 tokens of a repeating 10-token block at the budget stop",
         false},
    };
}

// GoogleTest finds this by argument type and prints the case name instead of the bytes of the
// struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

DecodeCase case_named(const std::string& name) {
    // Returns a copy, because the list is built anew for each call and is gone afterwards. An
    // unknown name throws, so a renamed case cannot go unnoticed.
    for (const DecodeCase& c : decode_cases()) {
        if (name == c.name) return c;
    }
    throw std::invalid_argument("no case " + name);
}

class BatchedDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(BatchedDecode, StopsEverySequenceOnItsOwn) {
    const DecodeCase& c = GetParam();
    ScriptedStep step(int32_t(c.sequences.size()), c.n_kv, c.n_ctx, c.script);
    auralis::SessionCore session;
    log_capture::LogCapture log;
    const DecodeRun run = decode(step, c, session);
    ASSERT_EQ(run.status, AURALIS_STATUS_OK);
    EXPECT_EQ(run.outputs, c.outputs);
    EXPECT_EQ(run.reasons, c.reasons);
    EXPECT_EQ(run.stats.steps, c.steps);
    EXPECT_GE(run.stats.elapsed_us, 0);
    if (c.warning[0] != '\0') {
        EXPECT_TRUE(log.has(auralis::kLogWarning, c.warning))
            << (log.lines().empty() ? "no line" : log.lines()[0].text);
    } else {
        EXPECT_TRUE(log.lines().empty()) << log.lines()[0].text;
    }
    // Where repeats were dropped the rows hold tokens the outputs no longer have, and without a
    // step nothing was written, so in both situations there is nothing to replay.
    if (!c.rows_follow_outputs || c.steps == 0) return;
    for (size_t b = 0; b < c.sequences.size(); ++b) {
        SCOPED_TRACE("sequence " + std::to_string(b));
        const Sequence& s = c.sequences[b];
        if (!s.active) {
            // It also sees no column at all, so its mask row is fully hidden.
            EXPECT_EQ(step.fed(int32_t(b), 0), std::make_pair(kEos, 0))
                << "an inactive sequence is fed its end token at row 0";
            continue;
        }
        // Step k fed the k-th token of the output at position n_past + k,
        // with the prompt and the tokens before it visible. Once stopped,
        // the sequence is fed at min(position, n_kv - 1) again and again.
        const int32_t fed_steps = int32_t(c.outputs[b].size()) - 1;
        // The resting feeds overwrite this row, so the comparison stops before it. With n_past 1
        // replaced by 13, 3 steps and 16 columns it is min(16, 15) = 15, and only rows 13 and 14
        // are compared.
        const int32_t rest_row = std::min(s.n_past + fed_steps, c.n_kv - 1);
        for (int32_t k = 0; k < fed_steps; ++k) {
            const int32_t row = s.n_past + k;
            if (row >= rest_row) break;
            // At row 2 the two prompt rows and the token itself are visible, so the count is 3,
            // always one more than the row.
            EXPECT_EQ(step.fed(int32_t(b), row), std::make_pair(c.outputs[b][size_t(k)], row + 1)) << "row " << row;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchedDecode, ::testing::ValuesIn(decode_cases()),
                         [](const ::testing::TestParamInfo<DecodeCase>& param_info) {
                             std::string name = param_info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names. The cast matters because isalnum is undefined for negative
                             // char values. The names must still differ after the replacement.
                             for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A session of four threads times its first batched steps on 1, 2 and 4
// threads, three each, and keeps one count for the rest of its decodes: the
// choice is logged once, and the tokens are the same whatever the count.
TEST(BatchedDecodeThreads, TheFirstStepsChooseTheCountOnce) {
    // This case takes 9 steps, as many as three trials on each of three thread counts, so one
    // decode is long enough for all the timing.
    const DecodeCase c = case_named("budget of 10 with the first token given");
    ScriptedStep step(1, c.n_kv, c.n_ctx, c.script);
    auralis::SessionCore session;
    session.n_threads = 4;
    log_capture::LogCapture log;
    // Both runs share the session, which is where a choice made in the first must survive. The
    // second run feeds the same rows again and has to give the same tokens.
    for (int run = 0; run < 2; ++run) {
        const DecodeRun r = decode(step, c, session);
        ASSERT_EQ(r.status, AURALIS_STATUS_OK);
        EXPECT_EQ(r.outputs, c.outputs) << "run " << run;
    }
    // Counts the lines in the whole log of both runs, since a check for presence alone would miss
    // a second choice.
    size_t choices = 0;
    for (const auto& line : log.lines()) {
        if (line.text.find("batched decode: per-token steps on ") != std::string::npos) ++choices;
    }
    EXPECT_EQ(choices, 1u);
    EXPECT_TRUE(log.has(auralis::kLogDebug, " of 4 threads")) << (log.lines().empty() ? "" : log.lines()[0].text);
}

// A sequence stopped by the full cache, at position n_kv = n_ctx, is fed at
// the last row while another goes on: nothing reads or writes past the cache.
TEST(BatchedDecodeFullCache, FeedsAStoppedSequenceAtTheLastRow) {
    const DecodeCase c = case_named("full cache while the other goes on");
    ScriptedStep step(2, c.n_kv, c.n_ctx, c.script);
    auralis::SessionCore session;
    const DecodeRun run = decode(step, c, session);
    ASSERT_EQ(run.status, AURALIS_STATUS_OK);
    // The sequence starts at row 13 and produces 1, 2, 3. Its third step feeds token 2 at row 15;
    // once stopped it is fed its final token 3 there, replacing the 2. So finding the 3 proves the
    // resting feed took place, with all 16 columns visible.
    EXPECT_EQ(step.fed(0, c.n_kv - 1).first, run.outputs[0].back()) << "fed its last token at the last row";
    EXPECT_EQ(step.fed(0, c.n_kv - 1).second, c.n_kv);
}

struct AbortCounter {
    int calls = 0;
    int abort_at = 0;  // the call that answers true
    static bool ask(void* self) {
        auto* counter = static_cast<AbortCounter*>(self);
        // Counts first and compares after, so abort_at 1 answers true on the first call. Every
        // later call answers true as well.
        return ++counter->calls >= counter->abort_at;
    }
};

TEST(BatchedDecodeAbort, StopsBeforeTheNextStepAndWritesNoResults) {
    const DecodeCase c = case_named("middle sequence inactive");
    // The loop asks once before each step, so an abort at call 1 allows no step and at call 4
    // three. The first sequence needs five steps, so the loop is still running at the fourth call.
    for (int abort_at : {1, 4}) {
        SCOPED_TRACE("abort at call " + std::to_string(abort_at));
        ScriptedStep step(3, c.n_kv, c.n_ctx, c.script);
        auralis::SessionCore session;
        AbortCounter counter{0, abort_at};
        session.abort_cb = &AbortCounter::ask;
        session.abort_user_data = &counter;
        const DecodeRun run = decode(step, c, session);
        EXPECT_EQ(run.status, AURALIS_STATUS_ABORTED);
        EXPECT_TRUE(session.aborted);
        const size_t steps = size_t(abort_at - 1);
        // Tokens produced before the abort stay in the outputs: the first token plus one per
        // completed step. The third sequence has just reached its end token after three.
        EXPECT_EQ(run.outputs[0].size(), 1 + steps);
        EXPECT_TRUE(run.outputs[1].empty());
        EXPECT_EQ(run.outputs[2].size(), 1 + steps);
        EXPECT_EQ(run.stats.steps, -1) << "no statistics after an abort";
        EXPECT_EQ(run.reasons, std::vector<uint8_t>{99}) << "no reasons after an abort";
    }
}

// Calls the loop refuses before its first step.
TEST(BatchedDecodeRefusals, RefuseBeforeAnyStep) {
    const int32_t B = 2, n_kv = 16;
    ScriptedStep step(B, n_kv, n_kv, count_up_to_end);
    // This context gets no backend buffer, so its tensor has a type and shape but no memory behind
    // it.
    ggml_context* loose = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    ggml_tensor* unallocated = ggml_new_tensor_1d(loose, GGML_TYPE_I32, B);
    auralis::SessionCore session;
    // The cases start from these valid arguments and spoil one thing each, so a refusal can be
    // traced to a single check.
    const BatchedDecodeInputs good = inputs_of({{true, 1, 0}, {true, 2, 3}});
    // The inputs and outputs agree on three sequences; only the graph, built for two, does not.
    const BatchedDecodeInputs three = inputs_of({{true, 1, 0}, {true, 2, 3}, {true, 2, 3}});
    BatchedDecodeInputs short_inputs = good;
    short_inputs.n_past.pop_back();
    BatchedDecodeInputs past_the_cache = good;
    // Rows run from 0 to 15, so 16 is the first position without one. The first sequence stays
    // valid, which shows that each entry is checked.
    past_the_cache.n_past[1] = n_kv;
    BatchedDecodeInputs before_the_cache = good;
    before_the_cache.n_past[0] = -1;
    // The copies share the tensors of the real step and differ in one pointer, so the original
    // remains intact for the other cases.
    auralis::LmStepGraph no_argmax = step.step;
    no_argmax.argmax = nullptr;
    auralis::LmStepGraph unallocated_ids = step.step;
    unallocated_ids.input_ids = unallocated;
    auralis::LmStepGraph no_graph = step.step;
    no_graph.graph = nullptr;
    const struct {
        const char* name;
        ggml_backend_sched_t sched;
        const auralis::LmStepGraph* graph;
        int32_t B, n_kv;
        const BatchedDecodeInputs* inputs;
        size_t outputs;
    } cases[] = {
        {"no scheduler", nullptr, &step.step, B, n_kv, &good, 2},
        {"empty batch", step.sched(), &step.step, 0, n_kv, &good, 0},
        {"no attended rows", step.sched(), &step.step, B, 0, &good, 2},
        {"inputs not sized to the batch", step.sched(), &step.step, B, n_kv, &short_inputs, 2},
        {"outputs not sized to the batch", step.sched(), &step.step, B, n_kv, &good, 3},
        {"more sequences than the graph", step.sched(), &step.step, 3, n_kv, &three, 3},
        {"mask of other columns", step.sched(), &step.step, B, 8, &good, 2},
        {"no argmax", step.sched(), &no_argmax, B, n_kv, &good, 2},
        {"unallocated input", step.sched(), &unallocated_ids, B, n_kv, &good, 2},
        {"no graph", step.sched(), &no_graph, B, n_kv, &good, 2},
        {"sequence past the cache", step.sched(), &step.step, B, n_kv, &past_the_cache, 2},
        {"sequence before the cache", step.sched(), &step.step, B, n_kv, &before_the_cache, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Begins each output with one token, so a refusal that cleared or extended the lists would
        // be seen.
        std::vector<std::vector<int32_t>> outputs(c.outputs, std::vector<int32_t>{1});
        log_capture::LogCapture log;
        EXPECT_EQ(auralis::lm_batched_decode(session, c.sched, *c.graph, c.B, c.n_kv, kEos, 100, *c.inputs, outputs),
                  AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(outputs, std::vector<std::vector<int32_t>>(c.outputs, std::vector<int32_t>{1}));
    }
    // The cache starts zeroed. A step would have left a visible column count of at least 1 here,
    // since the first sequence starts at row 0.
    EXPECT_EQ(step.fed(0, 0), std::make_pair(0, 0)) << "nothing was computed";
    ggml_free(loose);
}

// AURALIS_NO_REPETITION_GUARD is read once per process, so the loop runs in
// a child that sets it first and reports through its exit code.
enum GuardOffAnswer : int {
    kRanToTheBudget = 1,  // the repeating token was kept to the budget
    kCycleKept = 2,       // the repeating block at the budget stop was kept
    kNoWarning = 4,       // the loop logged nothing
};

[[noreturn]] void decode_without_guard() {
    ::setenv("AURALIS_NO_REPETITION_GUARD", "1", 1);
    log_capture::LogCapture log;
    int answer = 0;
    {
        DecodeCase c = case_named("repetition during the loop");
        // Below the 128 cache rows, so that the budget and not the full cache ends the run: 100
        // sevens in all, the given one included.
        c.budget = 100;
        ScriptedStep step(2, c.n_kv, c.n_ctx, c.script);
        auralis::SessionCore session;
        const DecodeRun run = decode(step, c, session);
        if (run.status == AURALIS_STATUS_OK && run.outputs[0] == std::vector<int32_t>(100, 7) &&
            run.reasons == std::vector<uint8_t>{1, 0}) {
            answer |= kRanToTheBudget;
        }
    }
    {
        const DecodeCase c = case_named("repetition found only at the budget stop");
        ScriptedStep step(1, c.n_kv, c.n_ctx, c.script);
        auralis::SessionCore session;
        const DecodeRun run = decode(step, c, session);
        // The 40 tokens of the budget are four whole rounds of the ten-token block, all kept.
        if (run.status == AURALIS_STATUS_OK && run.outputs[0] == repeated(counting(1, 10), 4) &&
            run.reasons == std::vector<uint8_t>{1}) {
            answer |= kCycleKept;
        }
    }
    if (log.lines().empty()) answer |= kNoWarning;
    // std::exit does not unwind the stack, which is why the steps and sessions above sit in inner
    // blocks and are released before this point.
    std::exit(answer);
}

TEST(BatchedDecodeGuardSwitch, TurnsBothChecksOff) {
    // This style starts the test binary afresh for the child instead of only forking. A forked
    // child would inherit a switch value that earlier decodes had already read, and setting the
    // variable would then change nothing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The three bits add up to 7, so a different exit code tells which of the expectations failed.
    EXPECT_EXIT(decode_without_guard(), ::testing::ExitedWithCode(kRanToTheBudget | kCycleKept | kNoWarning), "");
}

}  // namespace
