// The decoder block builders against the double-precision reference (weight
// and cache types, fused and soft-max attention, head norms, the wide 16/8
// head geometry and a small odd one, where in a batched cache the prompt
// lands), the equivalence of the ways to feed a block (whole prompt, last
// token only, chunks, steps, batched), and calls that do not fit failing
// with one line instead of ending the process.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "causal_lm_fixture.h"
#include "log_capture.h"

namespace {

using auralis::LmKvCache;

// Feeds random values through the decoder block builders on the CPU and compares the results with
// a double-precision reference or with another way of feeding the same tokens. run_prefill and
// run_after each build and run a graph of their own, so the cache is the only state that passes
// from one call to the next. A prompt or earlier chunk therefore has to run before the chunk or
// step that attends to its rows. Integer inputs are created with the graph and filled by the
// upload callback given to run_one. The refusal test at the end only builds and never computes.
constexpr double kF32Tolerance = 1e-4;
constexpr double kF16Tolerance = 2e-2;  // F16 or Q8_0 weights, F16 cache

// In both geometries the query heads outnumber the key/value heads, 16 to 8 and 3 to 1, and the
// heads times their size, 2048 and 18, differ from the hidden size. A builder that mixed up these
// widths would fail here.
const lmref::Geometry kWide{256, 16, 8, 128, 256};
const lmref::Geometry kOdd{20, 3, 1, 6, 14};
const lmref::Geometry kSmall{};

// A cache that frees itself.
struct OwnedCache {
    LmKvCache cache;
    // A kv_type of 0 gives an F32 cache and 1 an F16 one. Each layer holds n_seq sequences of
    // n_ctx rows.
    OwnedCache(ggml_backend_t backend, const lmref::Geometry& g, int32_t n_ctx, int32_t layers, int32_t n_seq,
               int32_t kv_type) {
        if (!auralis::kv_init_batched(cache, backend, n_ctx, int32_t(g.n_head_kv), int32_t(g.head_dim), layers, n_seq,
                                      kv_type)) {
            throw std::runtime_error("cache: allocation failed");
        }
    }
    ~OwnedCache() { auralis::kv_cache_free(cache); }
    // A copy would hold the same buffers, and both destructors would free them.
    OwnedCache(const OwnedCache&) = delete;
    OwnedCache& operator=(const OwnedCache&) = delete;
};

// Values lie column after column, so a run of tokens is one contiguous range. With a width of 1
// the same function cuts a plain range of elements. The range is not checked; callers keep from +
// count inside the data.
std::vector<float> columns(const std::vector<float>& all, int64_t width, int64_t from, int64_t count) {
    return std::vector<float>(all.begin() + from * width, all.begin() + (from + count) * width);
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes the mask from build_prefill_mask, so chunks and steps run under the engine's own mask. It
// is widened to float because the runner's inputs are given as floats; zero and minus infinity
// survive the way to F16 and back.
std::vector<float> mask_floats(int32_t n_kv, int32_t T, int32_t n_past) {
    std::vector<ggml_fp16_t> half(size_t(n_kv) * size_t(T));
    if (!auralis::build_prefill_mask(half.data(), n_kv, T, n_past)) throw std::runtime_error("mask: bad geometry");
    std::vector<float> out(half.size());
    for (size_t i = 0; i < half.size(); ++i) out[i] = ggml_fp16_to_fp32(half[i]);
    return out;
}

// One whole-prompt graph of T tokens at positions 0 .. T - 1.
std::vector<float> run_prefill(const LmWeights& w, const LmKvCache& cache, const std::vector<float>& x, int32_t T,
                               int32_t layer, const auralis::LmBlockOptions& options) {
    GraphRunner runner;
    IntInputs ints;
    const int64_t hidden = w.geometry().hidden;
    ggml_tensor* xs = runner.input(GGML_TYPE_F32, {hidden, T}, x);
    // A whole prompt attends only to itself, so the mask is T by T however many rows the cache
    // has.
    ggml_tensor* mask = runner.input(GGML_TYPE_F16, {T, T}, causal_mask(T, T, 0));
    ggml_tensor* positions = ints.i32(runner.ctx(), {T}, count_from<int32_t>(0, T));
    ggml_tensor* out = auralis::block_prefill(runner.ctx(), runner.graph(), xs, w.weights(), w.hparams(), cache, layer,
                                              {.mask = mask, .positions = positions, .T = T}, options);
    // A refusal gives no tensor, so it is turned into an exception here before run_one would have
    // to use it.
    if (out == nullptr) throw std::runtime_error("block_prefill refused");
    return runner.run_one(out, [&] { ints.upload(); });
}

// T tokens from position n_past on, attending to n_kv rows (a chunk, or with
// T = 1 a step).
std::vector<float> run_after(const LmWeights& w, const LmKvCache& cache, const std::vector<float>& x, int32_t T,
                             int32_t n_past, int32_t n_kv, bool flash) {
    GraphRunner runner;
    IntInputs ints;
    const int64_t hidden = w.geometry().hidden;
    ggml_tensor* xs = runner.input(GGML_TYPE_F32, {hidden, T}, x);
    // The mask is n_kv wide, which may be more than the rows filled so far. Rows after a token's
    // own position have to be closed, or it would attend to empty rows or to later tokens.
    ggml_tensor* mask = runner.input(GGML_TYPE_F16, {n_kv, T}, mask_floats(n_kv, T, n_past));
    ggml_tensor* positions = ints.i32(runner.ctx(), {T}, count_from<int32_t>(n_past, T));
    // Positions say where the tokens stand in the sequence, rows where their keys and values go in
    // the cache. Here both count from n_past, but rows have to be I64 while positions are I32.
    ggml_tensor* rows = ints.i64(runner.ctx(), {T}, count_from<int64_t>(n_past, T));
    const auralis::LmBlockInputs in{.mask = mask, .positions = positions, .rows = rows, .T = T, .n_kv = n_kv};
    // A single token goes to the step builder, more to the chunk builder. Both use layer 0, so a
    // cache of one layer is enough for callers.
    ggml_tensor* out =
        T == 1 ? auralis::block_step(runner.ctx(), runner.graph(), xs, w.weights(), w.hparams(), cache, 0, in, flash)
               : auralis::block_prefill_chunk(runner.ctx(), runner.graph(), xs, w.weights(), w.hparams(), cache, 0, in,
                                              flash);
    if (out == nullptr) throw std::runtime_error("chunk or step refused");
    return runner.run_one(out, [&] { ints.upload(); });
}

// One form of the block and one place in the cache. The tolerance belongs to the coarsest type in
// the case: any F16 or Q8_0 part calls for the wider one.
struct BlockCase {
    const char* name;
    lmref::Geometry geometry;
    ggml_type matrix_type;
    int32_t kv_type;
    bool flash, head_norms, ffn_scale;
    int32_t layer, seq, n_seq;  // where in the cache the prompt lands
    double tolerance;
};

// GoogleTest finds this overload by argument lookup and prints the name; without it a failure
// would show the bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class PrefillBlock : public ::testing::TestWithParam<BlockCase> {};

// The output and the cache rows written, against the reference; every other
// cache element stays zero.
TEST_P(PrefillBlock, MatchesReferenceAndWritesItsRows) {
    const BlockCase& c = GetParam();
    CpuBackend backend;
    LmFixtureOptions o;
    o.matrix_type = c.matrix_type;
    o.head_norms = c.head_norms;
    o.ffn_scale = c.ffn_scale;
    LmWeights w(backend.get(), c.geometry, o);
    // Five tokens in eight rows leave three rows of the same sequence that must stay untouched.
    const int32_t T = 5, n_ctx = 8;
    // Two layers are made even when the case uses layer 0, so a write to the wrong layer lands in
    // memory that is checked.
    OwnedCache cache(backend.get(), c.geometry, n_ctx, 2, c.n_seq, c.kv_type);
    const std::vector<float> x = random_values(size_t(c.geometry.hidden * T), 7);
    auralis::LmBlockOptions options;
    options.flash = c.flash;
    options.seq = c.seq;
    options.n_seq = c.n_seq;
    const std::vector<float> got = run_prefill(w, cache.cache, x, T, c.layer, options);

    lmref::Cache ref_cache;
    // The reference fills its own cache, indexed by position, so the rows compared below never
    // come from the code under test.
    const ref::Values want =
        lmref::block(w.reference(), c.geometry, ref::Values(x.begin(), x.end()), count_from<int32_t>(0, T), ref_cache);
    EXPECT_LT(lmref::relative_rms(got, want), c.tolerance);

    const int64_t row = c.geometry.kv_width();
    // Sequences lie one after another inside a layer. Layer 1, sequence 1 of 3 starts at row (1 *
    // 3 + 1) * 8 = 32 of 48, and the prompt fills rows 32 to 36.
    const int64_t first = (int64_t(c.layer) * c.n_seq + c.seq) * n_ctx * row;
    for (auto [tensor, rows] : {std::pair{cache.cache.k, &ref_cache.k}, std::pair{cache.cache.v, &ref_cache.v}}) {
        const std::vector<float> all = GraphRunner::values_of(tensor);
        ref::Values written;
        for (int32_t p = 0; p < T; ++p) written.insert(written.end(), rows->at(p).begin(), rows->at(p).end());
        // The tensor was read as one flat array, so the offset and count are in elements and the
        // width is 1.
        EXPECT_LT(lmref::relative_rms(columns(all, 1, first, T * row), written), c.tolerance) << tensor->name;
        size_t stray = 0;
        for (int64_t i = 0; i < int64_t(all.size()); ++i) {
            // Adds one for each element that is not zero and lies before or after the prompt's
            // rows. Counting instead of asserting inside the loop gives one failure for a whole
            // stray block.
            stray += (i < first || i >= first + T * row) && all[size_t(i)] != 0.0f;
        }
        EXPECT_EQ(stray, 0u) << tensor->name << " holds values outside the prompt's rows";
    }
}

// The three integers before the tolerance are layer, sequence and number of sequences; together
// the cases reach both layers and a first, middle and last sequence. The names become part of the
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, PrefillBlock,
    ::testing::Values(
        BlockCase{"wide_f32_softmax", kWide, GGML_TYPE_F32, 0, false, false, false, 0, 0, 1, kF32Tolerance},
        BlockCase{"wide_f32_flash", kWide, GGML_TYPE_F32, 0, true, false, false, 0, 0, 1, kF32Tolerance},
        BlockCase{"wide_f16_flash_norms_scale", kWide, GGML_TYPE_F16, 1, true, true, true, 1, 1, 2, kF16Tolerance},
        BlockCase{"wide_f16_softmax_norms", kWide, GGML_TYPE_F16, 1, false, true, false, 1, 0, 1, kF16Tolerance},
        BlockCase{"wide_q8_0_flash", kWide, GGML_TYPE_Q8_0, 1, true, false, false, 0, 0, 1, kF16Tolerance},
        BlockCase{"odd_f32_softmax_norms_scale", kOdd, GGML_TYPE_F32, 0, false, true, true, 1, 1, 3, kF32Tolerance},
        BlockCase{"odd_f32_flash", kOdd, GGML_TYPE_F32, 0, true, false, false, 0, 2, 3, kF32Tolerance}),
    [](const ::testing::TestParamInfo<BlockCase>& param_info) { return std::string(param_info.param.name); });

// Cutting to the last token before the feed-forward gives the last column of
// the whole output.
TEST(PrefillBlockLastOnly, IsTheLastColumn) {
    CpuBackend backend;
    LmFixtureOptions o;
    o.head_norms = o.ffn_scale = true;
    LmWeights w(backend.get(), kOdd, o);
    const int32_t T = 5;
    const std::vector<float> x = random_values(size_t(kOdd.hidden * T), 9);
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        // Both runs below share this cache. The second writes the same five rows from the same
        // input, so the first leaves nothing that could change it.
        OwnedCache cache(backend.get(), kOdd, 8, 1, 1, 0);
        auralis::LmBlockOptions options;
        options.flash = flash;
        const std::vector<float> all = run_prefill(w, cache.cache, x, T, 0, options);
        options.last_only = 1;
        const std::vector<float> last = run_prefill(w, cache.cache, x, T, 0, options);
        // The size shows that the cut took place: a block that ignored the option would return
        // five columns.
        ASSERT_EQ(last.size(), size_t(kOdd.hidden));
        // Both runs compute in the same types up to the cut, so the bound is far tighter than the
        // one used against the reference.
        EXPECT_LT(max_abs_diff(last, columns(all, kOdd.hidden, T - 1, 1)), 1e-6);
    }
}

// One prompt three ways: whole; as two chunks under build_prefill_mask; as a
// shorter prompt and steps. Every token's output agrees.
TEST(PrefillBlockFeeding, ChunksAndStepsMatchTheWholePrompt) {
    CpuBackend backend;
    LmFixtureOptions o;
    o.head_norms = true;
    LmWeights w(backend.get(), kSmall, o);
    const int32_t T = 7, n_ctx = 8, h = int32_t(kSmall.hidden);
    const std::vector<float> x = random_values(size_t(h * T), 11);
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        auralis::LmBlockOptions options;
        options.flash = flash;
        OwnedCache whole(backend.get(), kSmall, n_ctx, 1, 1, 0);
        const std::vector<float> want = run_prefill(w, whole.cache, x, T, 0, options);

        OwnedCache chunked(backend.get(), kSmall, n_ctx, 1, 1, 0);
        // The first chunk attends to all eight rows of an empty cache, and the mask has to close
        // the ones not yet written.
        std::vector<float> got = run_after(w, chunked.cache, columns(x, h, 0, 4), 4, 0, n_ctx, flash);
        // The second chunk writes rows 4 to 6 and also reads rows 0 to 3, so it gives the right
        // output only after the first has run.
        got = concat(got, run_after(w, chunked.cache, columns(x, h, 4, 3), 3, 4, n_ctx, flash));
        EXPECT_LT(lmref::relative_rms(got, want), kF32Tolerance) << "chunks";

        OwnedCache stepped(backend.get(), kSmall, n_ctx, 1, 1, 0);
        got = run_prefill(w, stepped.cache, columns(x, h, 0, 4), 4, 0, options);
        for (int32_t p = 4; p < T; ++p) {
            // Each step gets a width of T and not p + 1. At p = 4 rows 5 and 6 are still empty and
            // are kept out by the mask alone.
            got = concat(got, run_after(w, stepped.cache, columns(x, h, p, 1), 1, p, T, flash));
        }
        EXPECT_LT(lmref::relative_rms(got, want), kF32Tolerance) << "prompt and steps";
    }
}

// Three prompts of different lengths padded to one batch, then one step of
// each, against each sequence fed alone.
TEST(BatchedBlocks, MatchEverySequenceAlone) {
    CpuBackend backend;
    LmWeights w(backend.get(), kSmall, LmFixtureOptions{});
    // Six attended rows are the longest prompt, five tokens, and the one step that follows it.
    const int32_t B = 3, T = 5, n_ctx = 8, n_kv = 6, h = int32_t(kSmall.hidden);
    const std::vector<int32_t> lengths = {5, 3, 4};
    const std::vector<float> prompts = random_values(size_t(h * T * B), 13);  // padding columns are noise
    const std::vector<float> steps = random_values(size_t(h * B), 14);

    OwnedCache batched(backend.get(), kSmall, n_ctx, 1, B, 1);
    std::vector<float> prefill_out, step_out;
    {
        GraphRunner runner;
        IntInputs ints;
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {h, T, B}, prompts);
        // One causal mask serves all three sequences. Padding stands at the end, so real tokens
        // never see it, and no mask per sequence is needed at this stage.
        ggml_tensor* mask = runner.input(GGML_TYPE_F16, {T, T}, causal_mask(T, T, 0));
        std::vector<int64_t> rows;
        for (int32_t b = 0; b < B; ++b) {
            // Row numbers are relative to the sequence and start again at 0 for each. Padding is
            // written too: sequence 1 fills rows 0 to 4 although only 0 to 2 are real.
            const std::vector<int64_t> r = count_from<int64_t>(0, T);
            rows.insert(rows.end(), r.begin(), r.end());
        }
        const auralis::LmBlockInputs in{.mask = mask,
                                        .positions = ints.i32(runner.ctx(), {T}, count_from<int32_t>(0, T)),
                                        .rows = ints.i64(runner.ctx(), {T, B}, rows),
                                        .T = T,
                                        .B = B};
        ggml_tensor* out = auralis::block_prefill_batched(runner.ctx(), runner.graph(), x, w.weights(), w.hparams(),
                                                          batched.cache, 0, in, true);
        ASSERT_NE(out, nullptr);
        prefill_out = runner.run_one(out, [&] { ints.upload(); });
    }
    {
        GraphRunner runner;
        IntInputs ints;
        // Everything starts closed and is opened for each sequence. In the step the lengths
        // differ, and rows past a prompt may hold keys and values of padding, so one mask for all
        // would not do.
        std::vector<float> mask(size_t(n_kv * B), -INFINITY);
        for (int32_t b = 0; b < B; ++b) {
            // The bound is inclusive because the step also attends to its own row. With a length
            // of 3 rows 0 to 3 are open, and rows 4 and 5 stay closed.
            for (int32_t p = 0; p <= lengths[size_t(b)]; ++p) mask[size_t(b * n_kv + p)] = 0.0f;
        }
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {h, B}, steps);
        ggml_tensor* m = runner.input(GGML_TYPE_F16, {n_kv, 1, 1, B}, mask);
        // A sequence's length is both the position of its next token and the row to write. For
        // sequence 1 that is row 3, so the step overwrites the first padding row before it could
        // be read as a real one.
        const auralis::LmBlockInputs in{
            .mask = m,
            .positions = ints.i32(runner.ctx(), {B}, lengths),
            .rows = ints.i64(runner.ctx(), {1, B}, std::vector<int64_t>(lengths.begin(), lengths.end())),
            .n_kv = n_kv,
            .B = B};
        ggml_tensor* out = auralis::block_step_batched(runner.ctx(), runner.graph(), x, w.weights(), w.hparams(),
                                                       batched.cache, 0, in, true);
        ASSERT_NE(out, nullptr);
        step_out = runner.run_one(out, [&] { ints.upload(); });
    }

    for (int32_t b = 0; b < B; ++b) {
        SCOPED_TRACE("sequence " + std::to_string(b));
        const int32_t len = lengths[size_t(b)];
        // This cache is F16 like the batched one, so both sides round alike and the narrow
        // tolerance can be used.
        OwnedCache alone(backend.get(), kSmall, n_ctx, 1, 1, 1);
        // Prompts are padded to T columns, so sequence 2 starts at column 10, and its four real
        // tokens are columns 10 to 13.
        const std::vector<float> prompt = columns(prompts, h, int64_t(b) * T, len);
        const std::vector<float> want_prefill = run_prefill(w, alone.cache, prompt, len, 0, auralis::LmBlockOptions{});
        // The same n_kv as in the batch, so the sequence fed alone also has closed rows to skip.
        const std::vector<float> want_step = run_after(w, alone.cache, columns(steps, h, b, 1), 1, len, n_kv, true);
        // Only the first len columns are compared; the outputs for padding have no meaning and no
        // counterpart.
        EXPECT_LT(lmref::relative_rms(columns(prefill_out, h, int64_t(b) * T, len), want_prefill), kF32Tolerance);
        EXPECT_LT(lmref::relative_rms(columns(step_out, h, b, 1), want_step), kF32Tolerance);
    }
}

// Calls that do not fit: each returns no tensor after one error line.
TEST(BlockRefusals, LogOneLineAndBuildNothing) {
    CpuBackend backend;
    LmWeights w(backend.get(), kSmall, LmFixtureOptions{});
    // Both caches have eight rows and two layers; they differ in holding one or three sequences.
    // Layer 2, sequence 3 and nine rows are thus each the first value outside.
    OwnedCache single(backend.get(), kSmall, 8, 2, 1, 1);
    OwnedCache batch(backend.get(), kSmall, 8, 2, 3, 1);
    GraphRunner runner;
    IntInputs ints;
    ggml_context* ctx = runner.ctx();
    ggml_cgraph* graph = runner.graph();
    const int64_t h = kSmall.hidden;
    ggml_tensor* x5 = runner.input(GGML_TYPE_F32, {h, 5}, std::vector<float>(size_t(h * 5)));
    ggml_tensor* x1 = runner.input(GGML_TYPE_F32, {h, 1}, std::vector<float>(size_t(h)));
    ggml_tensor* x3 = runner.input(GGML_TYPE_F32, {h, 3}, std::vector<float>(size_t(h * 3)));
    ggml_tensor* x9 = runner.input(GGML_TYPE_F32, {h, 9}, std::vector<float>(size_t(h * 9)));
    ggml_tensor* x53 = runner.input(GGML_TYPE_F32, {h, 5, 3}, std::vector<float>(size_t(h * 15)));
    ggml_tensor* x5_f16 = runner.input(GGML_TYPE_F16, {h, 5}, std::vector<float>(size_t(h * 5)));
    ggml_tensor* mask55 = runner.input(GGML_TYPE_F16, {5, 5}, causal_mask(5, 5, 0));
    ggml_tensor* mask55_f32 = runner.input(GGML_TYPE_F32, {5, 5}, causal_mask(5, 5, 0));
    ggml_tensor* mask99 = runner.input(GGML_TYPE_F16, {9, 9}, causal_mask(9, 9, 0));
    ggml_tensor* mask75 = runner.input(GGML_TYPE_F16, {7, 5}, causal_mask(7, 5, 0));
    ggml_tensor* mask81 = runner.input(GGML_TYPE_F16, {8, 1}, causal_mask(8, 1, 0));
    ggml_tensor* mask_step3 = runner.input(GGML_TYPE_F16, {8, 1, 1, 3}, std::vector<float>(24, 0.0f));
    ggml_tensor* odd_gate_up = runner.input(GGML_TYPE_F32, {h, 7}, std::vector<float>(size_t(h * 7)));
    ggml_tensor* pos5 = ints.i32(ctx, {5}, count_from<int32_t>(0, 5));
    ggml_tensor* pos9 = ints.i32(ctx, {9}, count_from<int32_t>(0, 9));
    ggml_tensor* pos1 = ints.i32(ctx, {1}, {0});
    ggml_tensor* pos3 = ints.i32(ctx, {3}, {0, 0, 0});
    ggml_tensor* row1 = ints.i64(ctx, {1}, {0});
    ggml_tensor* row1_i32 = ints.i32(ctx, {1}, {0});
    ggml_tensor* rows13 = ints.i64(ctx, {1, 3}, {0, 0, 0});
    ggml_tensor* rows53 = ints.i64(ctx, {5, 3}, std::vector<int64_t>(15, 0));
    const auralis::LmHparams hp = w.hparams();
    const auralis::LmBlockWeights& good = w.weights();
    // Copying the struct copies only tensor pointers, so each variant below changes one weight and
    // shares the rest with w.
    auralis::LmBlockWeights no_wo = good;
    no_wo.wo = nullptr;
    auralis::LmBlockWeights wq_as_wk = good;
    // The key matrix serves fewer heads than the query matrix, so putting it in the query's place
    // gives a tensor of the right type but the wrong extents.
    wq_as_wk.wq = good.wk;
    auralis::LmBlockWeights odd_ffn = good;
    odd_ffn.gate_up = odd_gate_up;
    auralis::LmHparams uneven_heads = hp;
    // Three query heads cannot be shared out evenly over two key/value heads.
    uneven_heads.n_head = 3;
    const LmKvCache& s = single.cache;
    const LmKvCache& b = batch.cache;
    // Every case starts from a call that would fit and spoils one argument, so the line logged can
    // be tied to that argument. Positions follow T, or the case with nine tokens would differ in a
    // second way.
    auto prefill = [&](ggml_tensor* x, const auralis::LmBlockWeights& wt, const auralis::LmHparams& hparams,
                       const LmKvCache& cache, int32_t layer, int32_t T, ggml_tensor* mask, int32_t seq,
                       int32_t n_seq) {
        auralis::LmBlockOptions options;
        options.seq = seq;
        options.n_seq = n_seq;
        return auralis::block_prefill(ctx, graph, x, wt, hparams, cache, layer,
                                      {.mask = mask, .positions = T == 9 ? pos9 : pos5, .T = T}, options);
    };
    // The mask stays eight wide whatever n_kv is. The cases with 0 and 9 rows expect the complaint
    // about the row count, so that check has to come before the mask is compared with n_kv.
    auto step = [&](const LmKvCache& cache, int32_t layer, int32_t n_kv, ggml_tensor* row) {
        return auralis::block_step(ctx, graph, x1, good, hp, cache, layer,
                                   {.mask = mask81, .positions = pos1, .rows = row, .n_kv = n_kv}, true);
    };
    // Fits the cache of three sequences. It is used once without flash and once with the single
    // cache, so in each case only one thing is wrong.
    const auralis::LmBlockInputs step3{.mask = mask_step3, .positions = pos3, .rows = rows13, .n_kv = 8, .B = 3};
    // The calls are stored as functions and not made here, because the log has to be captured
    // around each of them. The text is a part of the expected line, not the whole.
    const struct {
        const char* name;
        std::function<ggml_tensor*()> build;
        const char* says;
    } cases[] = {
        {"batched prefill without flash",
         [&] {
             return auralis::block_prefill_batched(ctx, graph, x53, good, hp, b, 0,
                                                   {.mask = mask55, .positions = pos5, .rows = rows53, .T = 5, .B = 3},
                                                   false);
         },
         "causal_lm block_prefill_batched: non-flash unsupported"},
        {"batched step without flash",
         [&] { return auralis::block_step_batched(ctx, graph, x3, good, hp, b, 0, step3, false); },
         "causal_lm block_step_batched: non-flash path unsupported"},
        {"query heads not a multiple", [&] { return prefill(x5, good, uneven_heads, s, 0, 5, mask55, 0, 1); },
         "bad head geometry (n_head=3 n_head_kv=2"},
        {"missing weight", [&] { return prefill(x5, no_wo, hp, s, 0, 5, mask55, 0, 1); }, "tensor wo is missing"},
        {"weight of the wrong extents", [&] { return prefill(x5, wq_as_wk, hp, s, 0, 5, mask55, 0, 1); },
         "is needed; the model file does not fit this decoder."},
        {"gate_up that does not halve", [&] { return prefill(x5, odd_ffn, hp, s, 0, 5, mask55, 0, 1); },
         "do not split into gate and up halves"},
        {"input not F32", [&] { return prefill(x5_f16, good, hp, s, 0, 5, mask55, 0, 1); }, "F32 is needed"},
        {"no graph",
         [&] {
             // Written out in full because the helper above always passes the graph.
             return auralis::block_prefill(ctx, nullptr, x5, good, hp, s, 0,
                                           {.mask = mask55, .positions = pos5, .T = 5}, auralis::LmBlockOptions{});
         },
         "no graph to add the cache writes to"},
        {"layer outside the cache", [&] { return prefill(x5, good, hp, s, 2, 5, mask55, 0, 1); },
         "layer 2, sequence 0 does not lie inside"},
        {"sequence outside the cache", [&] { return prefill(x5, good, hp, b, 0, 5, mask55, 3, 3); },
         "layer 0, sequence 3 does not lie inside"},
        {"options for another cache", [&] { return prefill(x5, good, hp, b, 0, 5, mask55, 0, 1); },
         "options name 1 sequences but the cache holds 3"},
        {"more tokens than cache rows", [&] { return prefill(x9, good, hp, s, 0, 9, mask99, 0, 1); },
         "9 cache rows asked for, but the cache holds 1 .. 8"},
        {"mask of other extents", [&] { return prefill(x5, good, hp, s, 0, 5, mask75, 0, 1); },
         "mask has extents [7, 5, 1, 1] but [5, 5] is needed"},
        {"mask not F16", [&] { return prefill(x5, good, hp, s, 0, 5, mask55_f32, 0, 1); }, "contiguous f16"},
        {"no attended rows", [&] { return step(s, 0, 0, row1); }, "0 cache rows asked for"},
        {"more attended rows than the cache", [&] { return step(s, 0, 9, row1); }, "9 cache rows asked for"},
        {"cache row index not I64", [&] { return step(s, 0, 8, row1_i32); }, "contiguous i64"},
        {"batch not the cache's",
         [&] { return auralis::block_step_batched(ctx, graph, x3, good, hp, s, 0, step3, true); },
         "a batch of 3 sequences needs a cache of as many, not 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for every case, so the count below starts from zero.
        log_capture::LogCapture log;
        EXPECT_EQ(c.build(), nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError, c.says)) << (log.lines().empty() ? "no line" : log.lines()[0].text);
        // Exactly one line means that a builder stops at its first complaint, and that the caller
        // is not told twice about one cause.
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

}  // namespace
