// Encoder-decoder attention against the double-precision reference: cross
// attention, prompt and step self-attention on the fused and softmax paths,
// F32 and F16 caches, with and without biases; which cache rows the writes
// touch; a long prompt against a short one plus steps; the batched forms
// against the single builders per sequence. Also the cache's release and the
// host check of cache rows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "attention_reference.h"
#include "blocks/decoder_attention/enc_dec_attention.h"
#include "encdec_fixture.h"
#include "log_capture.h"

namespace {

// Builds small attention graphs over random weights and caches, runs them and compares outputs and
// cache contents by relative RMS. The single-sequence builders are checked against a
// double-precision reference, and the batched builders against the single ones, sequence by
// sequence. Self-attention writes its new keys and values into the cache while the graph runs, so
// tests read the cache before and after the run. Weights are rebuilt from the same seed wherever
// two graphs must agree. The last two tests cover releasing a cache and checking row numbers on
// the host.
constexpr double kF32Tolerance = 1e-4;  // relative RMS
constexpr double kF16Tolerance = 2e-2;  // F16 caches or masks

// The width of 64 splits into 4 heads of 16. Each layer owns a block of 12 self-attention rows and
// 10 encoder rows per sequence, and a row is kD values.
constexpr int64_t kD = 64, kHeads = 4, kLayers = 2, kCtx = 12, kEnc = 10;
// With one sequence, this layer's self-attention block starts at row 12 and its cross block at row
// 10, so a builder that ignores the layer reads the wrong rows.
constexpr int32_t kLayer = 1;  // the second layer, so every offset counts

// One way through the builders: flash picks the fused attention op over the softmax one, and
// tolerance must suit the cache type.
struct PathCase {
    const char* name;
    bool flash;
    ggml_type cache_type;
    ggml_type mask_type;
    bool biases;
    double tolerance;
};

// googletest puts this string in the test's name, so it must be unique within the suite and hold
// only letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; }
std::string type_name(const ::testing::TestParamInfo<ggml_type>& info) { return ggml_type_name(info.param); }

// The mask cells are only 0 or minus infinity, both exact in F16, so fused_f32 keeps the tight
// tolerance with its F16 mask. The F16 caches do round, hence the wide one.
const auto kPaths =
    ::testing::Values(PathCase{"softmax_f32", false, GGML_TYPE_F32, GGML_TYPE_F32, true, kF32Tolerance},
                      PathCase{"fused_f32", true, GGML_TYPE_F32, GGML_TYPE_F16, true, kF32Tolerance},
                      PathCase{"softmax_f16_no_biases", false, GGML_TYPE_F16, GGML_TYPE_F16, false, kF16Tolerance},
                      PathCase{"fused_f16", true, GGML_TYPE_F16, GGML_TYPE_F16, true, kF16Tolerance});

// Additive mask [n_kv, rows]: cell (i, j) 0 when visible(i, j), else -inf.
std::vector<float> mask_cells(int64_t n_kv, int64_t rows, const std::function<bool(int64_t, int64_t)>& visible) {
    // Cells lie row by row, one row per token, which matches a ggml tensor whose first dimension
    // is n_kv.
    std::vector<float> cells(size_t(n_kv * rows));
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < n_kv; ++j) cells[size_t(i * n_kv + j)] = visible(i, j) ? 0.0f : -INFINITY;
    }
    return cells;
}

std::function<double(int64_t, int64_t)> as_reference(const std::vector<float>& cells, int64_t n_kv) {
    // Captures cells by reference, so the vector must outlive the returned function.
    return [&cells, n_kv](int64_t i, int64_t j) { return double(cells[size_t(i * n_kv + j)]); };
}

std::function<bool(int64_t, int64_t)> causal(int64_t n_past) {
    // Token i sits at position n_past + i and sees itself and what came before. With n_past 3,
    // token 0 sees cells 0 to 3 and token 4 sees 0 to 7.
    return [n_past](int64_t i, int64_t j) { return j <= n_past + i; };
}

// Every element of `after` equals `before` outside rows [first, first + count).
void expect_only_rows_changed(const std::vector<float>& before, const std::vector<float>& after, int64_t first,
                              int64_t count) {
    ASSERT_EQ(before.size(), after.size());
    size_t changed_elsewhere = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        // A row is kD values, so elements 0 to 63 belong to row 0 and element 64 opens row 1.
        const int64_t row = int64_t(i) / kD;
        if (row >= first && row < first + count) continue;
        // Compares exactly, since untouched rows must keep their bits' value, and counts the
        // differences so that a stray write gives one failure and not thousands.
        changed_elsewhere += before[i] != after[i] ? 1 : 0;
    }
    EXPECT_EQ(changed_elsewhere, 0u);
}

// Self-attention of the tokens x [d, T] after `history` cached rows of the
// layer's block (from layer_row): their keys and values follow the history,
// and the mask cells [history + T, T] apply.
ref::Values self_reference(const AttentionWeights& w, const CacheValues& stored, int64_t layer_row, int64_t history,
                           const ref::Values& x, const std::vector<float>& cells) {
    // layer_row counts from the start of the whole cache, not of the layer. With layer_row 12 and
    // history 3, rows 12 to 14 come first and the new tokens' keys follow.
    const ref::Values keys =
        ref::concat_frames(cache_rows(stored.self_k, kD, layer_row, history), w.apply(AttentionWeights::K, x));
    const ref::Values values =
        ref::concat_frames(cache_rows(stored.self_v, kD, layer_row, history), w.apply(AttentionWeights::V, x));
    // Derived from the joined keys, so it equals history plus T: 3 cached rows and 5 tokens give
    // 8, which must be the row length of cells.
    const int64_t n_kv = int64_t(keys.size()) / kD;
    const ref::Values attended =
        ref::multi_head_attention(w.apply(AttentionWeights::Q, x), keys, values, kD, kHeads, as_reference(cells, n_kv));
    return w.apply(AttentionWeights::O, attended);
}

class CrossAttention : public ::testing::TestWithParam<PathCase> {};

TEST_P(CrossAttention, MatchesReference) {
    const PathCase& tc = GetParam();
    const int64_t tokens = 3;
    // The sizes cover all layers: 24 self-attention rows and 20 encoder rows.
    const CacheValues initial = random_caches(kD, kLayers * kCtx, kLayers * kEnc, 11);
    CacheFixture caches(tc.cache_type, initial, kCtx, kEnc, 1);
    GraphRunner runner;
    AttentionWeights w(runner, kD, tc.biases, 20);
    const std::vector<float> xs = random_values(size_t(kD * tokens), 3);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {kD, tokens}, xs);
    // Takes no mask: the layer's kEnc rows are all visible to each of the 3 tokens.
    ggml_tensor* out =
        auralis::cross_attn(runner.ctx(), x, caches.cache(), w.projections(), {kHeads, kD, kLayer, kEnc}, tc.flash);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = runner.run_one(out);
    // Both paths should give nearly equal numbers, so the output alone would not show that the
    // wrong one had been built.
    EXPECT_TRUE(runner.graph_has(tc.flash ? GGML_OP_FLASH_ATTN_EXT : GGML_OP_SOFT_MAX));

    const CacheValues stored = stored_caches(tc.cache_type, initial);
    // Layer 1 owns encoder rows 10 to 19 of the cache.
    const ref::Values keys = cache_rows(stored.cross_k, kD, kLayer * kEnc, kEnc);
    const ref::Values values = cache_rows(stored.cross_v, kD, kLayer * kEnc, kEnc);
    const ref::Values q = w.apply(AttentionWeights::Q, to_values(xs));
    const ref::Values expected = w.apply(AttentionWeights::O, ref::multi_head_attention(q, keys, values, kD, kHeads));
    EXPECT_LT(ref::relative_rms(got, expected), tc.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Paths, CrossAttention, kPaths, case_name);

// A prompt of 5 tokens after 3 cached positions writes rows 3..7 of the
// layer's block, nothing else, and attends over 8 rows under a causal mask.
class PromptSelfAttention : public ::testing::TestWithParam<PathCase> {};

TEST_P(PromptSelfAttention, WritesItsRowsAndMatchesReference) {
    const PathCase& tc = GetParam();
    const int32_t n_past = 3, tokens = 5;
    // n_kv is 8 and the layer's block starts at row 12, so the prompt's rows are 15 to 19 of the
    // whole cache.
    const int64_t n_kv = n_past + tokens, layer_row = kLayer * kCtx;
    const CacheValues initial = random_caches(kD, kLayers * kCtx, kLayers * kEnc, 12);
    CacheFixture caches(tc.cache_type, initial, kCtx, kEnc, 1);
    // Read back from the cache and not taken from initial: the rounding to F16 is then on both
    // sides and does not count as a change.
    const CacheValues before = caches.read();
    GraphRunner runner;
    AttentionWeights w(runner, kD, tc.biases, 30);
    const std::vector<float> xs = random_values(size_t(kD * tokens), 4);
    const std::vector<float> cells = mask_cells(n_kv, tokens, causal(n_past));
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {kD, tokens}, xs);
    ggml_tensor* mask = runner.input(tc.mask_type, {n_kv, tokens}, cells);
    // The last braces hold n_past and the token count, which fix the rows to write while the graph
    // is built; the step builder takes its row as an input tensor.
    ggml_tensor* out = auralis::self_attn_prefill(runner.ctx(), runner.graph(), x, caches.cache(), mask,
                                                  w.projections(), {kHeads, kD, kLayer, 0}, {n_past, tokens}, tc.flash);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = runner.run_one(out);
    // Must follow run_one, because building the graph writes nothing; the rows change when it is
    // computed.
    const CacheValues after = caches.read();

    const ref::Values x_values = to_values(xs);
    const ref::Values k_new = w.apply(AttentionWeights::K, x_values), v_new = w.apply(AttentionWeights::V, x_values);
    const ref::Values expected =
        self_reference(w, stored_caches(tc.cache_type, initial), layer_row, n_past, x_values, cells);
    EXPECT_LT(ref::relative_rms(got, expected), tc.tolerance);

    // Checks the written keys themselves, apart from the output: elements 15 * 64 up to 20 * 64
    // are the five new rows.
    EXPECT_LT(ref::relative_rms(std::vector<float>(after.self_k.begin() + (layer_row + n_past) * kD,
                                                   after.self_k.begin() + (layer_row + n_kv) * kD),
                                k_new),
              tc.tolerance);
    EXPECT_LT(ref::relative_rms(std::vector<float>(after.self_v.begin() + (layer_row + n_past) * kD,
                                                   after.self_v.begin() + (layer_row + n_kv) * kD),
                                v_new),
              tc.tolerance);
    // Covers the other layer as well, since the comparison runs over the whole cache.
    expect_only_rows_changed(before.self_k, after.self_k, layer_row + n_past, tokens);
    expect_only_rows_changed(before.self_v, after.self_v, layer_row + n_past, tokens);
}

INSTANTIATE_TEST_SUITE_P(Paths, PromptSelfAttention, kPaths, case_name);

// A step at position 7 with n_kv 8 attends to the row it writes in the same
// graph (row 7 holds noise before), and its mask hides row 2.
class StepSelfAttention : public ::testing::TestWithParam<PathCase> {};

TEST_P(StepSelfAttention, AttendsToTheRowItWrites) {
    const PathCase& tc = GetParam();
    const int64_t position = 7, n_kv = 8, layer_row = kLayer * kCtx;
    const CacheValues initial = random_caches(kD, kLayers * kCtx, kLayers * kEnc, 13);
    CacheFixture caches(tc.cache_type, initial, kCtx, kEnc, 1);
    const CacheValues before = caches.read();
    GraphRunner runner;
    AttentionWeights w(runner, kD, tc.biases, 40);
    const std::vector<float> xs = random_values(size_t(kD), 5);
    // Hiding a row in the middle of the history shows that the mask is applied: a step that
    // ignored it would mix in the noise of row 2.
    const std::vector<float> cells = mask_cells(n_kv, 1, [](int64_t, int64_t j) { return j != 2; });
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {kD, 1}, xs);
    ggml_tensor* mask = runner.input(tc.mask_type, {n_kv, 1}, cells);
    // A graph input for the row number, left unfilled here; the callback given to run_one sets it.
    ggml_tensor* row = row_input(runner, 1);
    ggml_tensor* out = auralis::self_attn_step(runner.ctx(), runner.graph(), x, caches.cache(), mask, row,
                                               w.projections(), {kHeads, kD, kLayer, int32_t(n_kv)}, tc.flash);
    ASSERT_NE(out, nullptr);
    // The position counts within the layer's block: the graph gets 7, and the row it writes is 12
    // + 7 = 19 of the whole cache.
    const std::vector<float> got = runner.run_one(out, [&] { set_rows_input(row, {position}); });
    const CacheValues after = caches.read();

    // A history of 7 rows plus the new token makes the 8 columns of the mask. The reference
    // computes row 7 afresh, so a step that read the old noise there would differ.
    const ref::Values expected =
        self_reference(w, stored_caches(tc.cache_type, initial), layer_row, position, to_values(xs), cells);
    EXPECT_LT(ref::relative_rms(got, expected), tc.tolerance);
    expect_only_rows_changed(before.self_k, after.self_k, layer_row + position, 1);
    expect_only_rows_changed(before.self_v, after.self_v, layer_row + position, 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, StepSelfAttention, kPaths, case_name);

// One prompt pass over 8 tokens against a pass over 5 followed by 3 steps on
// another cache with the same history: same outputs, same cache rows.
class PromptThenSteps : public ::testing::TestWithParam<PathCase> {};

TEST_P(PromptThenSteps, EqualsOneLongerPrompt) {
    const PathCase& tc = GetParam();
    const int32_t total = 8, first = 5;
    const int64_t layer_row = kLayer * kCtx;
    const CacheValues initial = random_caches(kD, kLayers * kCtx, kLayers * kEnc, 14);
    const std::vector<float> xs = random_values(size_t(kD * total), 6);
    // Copies the given token columns of xs, so both roads see the same inputs at the same
    // positions.
    auto columns = [&](int64_t from, int64_t count) {
        return std::vector<float>(xs.begin() + from * kD, xs.begin() + (from + count) * kD);
    };
    // Each call makes its own runner and rebuilds the weights from seed 50, so the cache is the
    // only thing carried from one call to the next.
    auto prompt = [&](CacheFixture& caches, int32_t tokens) {
        GraphRunner runner;
        AttentionWeights w(runner, kD, tc.biases, 50);
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {kD, tokens}, columns(0, tokens));
        ggml_tensor* mask = runner.input(tc.mask_type, {tokens, tokens}, mask_cells(tokens, tokens, causal(0)));
        ggml_tensor* out = auralis::self_attn_prefill(runner.ctx(), runner.graph(), x, caches.cache(), mask,
                                                      w.projections(), {kHeads, kD, kLayer, 0}, {0, tokens}, tc.flash);
        // ASSERT_NE needs a void function, so a builder that returns null gives an empty result
        // here, which the comparison at the end then receives.
        return out == nullptr ? std::vector<float>{} : runner.run_one(out);
    };
    auto step = [&](CacheFixture& caches, int64_t position) {
        GraphRunner runner;
        AttentionWeights w(runner, kD, tc.biases, 50);
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {kD, 1}, columns(position, 1));
        // All zeros, so nothing is hidden. The causal limit comes from the length alone: the step
        // at position 5 gets 6 cells, for rows 0 to 5.
        ggml_tensor* mask = runner.input(tc.mask_type, {position + 1, 1}, std::vector<float>(size_t(position + 1)));
        ggml_tensor* row = row_input(runner, 1);
        ggml_tensor* out =
            auralis::self_attn_step(runner.ctx(), runner.graph(), x, caches.cache(), mask, row, w.projections(),
                                    {kHeads, kD, kLayer, int32_t(position + 1)}, tc.flash);
        return out == nullptr ? std::vector<float>{} : runner.run_one(out, [&] { set_rows_input(row, {position}); });
    };

    CacheFixture whole(tc.cache_type, initial, kCtx, kEnc, 1);
    const std::vector<float> expected = prompt(whole, total);
    // Starts from the same noise as the other cache, so that only the way the rows are filled
    // differs.
    CacheFixture stepped(tc.cache_type, initial, kCtx, kEnc, 1);
    std::vector<float> got = prompt(stepped, first);
    // Positions 5, 6 and 7 must run in this order, since each step attends to the rows written by
    // those before it.
    for (int64_t p = first; p < total; ++p) {
        const std::vector<float> column = step(stepped, p);
        // Appending one column per step gives the same layout as the single pass: 8 columns of 64
        // values.
        got.insert(got.end(), column.begin(), column.end());
    }
    EXPECT_LT(ref::relative_rms(got, expected), tc.tolerance);
    const CacheValues a = whole.read(), b = stepped.read();
    auto layer_rows = [&](const std::vector<float>& cache) {
        // The rows written by either road: 12 to 19 of the whole cache. The rest of the block was
        // not part of the prompt.
        return std::vector<float>(cache.begin() + layer_row * kD, cache.begin() + (layer_row + total) * kD);
    };
    EXPECT_LT(ref::relative_rms(layer_rows(b.self_k), layer_rows(a.self_k)), tc.tolerance);
    EXPECT_LT(ref::relative_rms(layer_rows(b.self_v), layer_rows(a.self_v)), tc.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Paths, PromptThenSteps, kPaths, case_name);

// Three sequences with different histories stepped together against
// self_attn_step on each sequence's own single cache.
constexpr int64_t kSeqs = 3;

// A single-sequence cache holding sequence b of a batched cache (all layers).
CacheValues sequence_of(const CacheValues& batched, int64_t b, int64_t self_rows, int64_t cross_rows) {
    // Batched caches are laid out by layer, then sequence, then row. The copy gathers one
    // sequence's blocks in layer order, which is the layout of a cache for a single sequence.
    CacheValues single;
    auto take = [&](const std::vector<float>& from, std::vector<float>& to, int64_t rows) {
        for (int64_t l = 0; l < kLayers; ++l) {
            // For layer 1, sequence 2 and 12 rows per block, the start is row (1 * 3 + 2) * 12 =
            // 60.
            const auto start = from.begin() + ((l * kSeqs + b) * rows) * kD;
            to.insert(to.end(), start, start + rows * kD);
        }
    };
    take(batched.self_k, single.self_k, self_rows);
    take(batched.self_v, single.self_v, self_rows);
    take(batched.cross_k, single.cross_k, cross_rows);
    take(batched.cross_v, single.cross_v, cross_rows);
    return single;
}

class BatchedStep : public ::testing::TestWithParam<ggml_type> {};

TEST_P(BatchedStep, EqualsTheSingleStepPerSequence) {
    const ggml_type type = GetParam();
    // The positions differ, so each sequence must write its own row. n_kv is shared and has to
    // reach the furthest one: position 9 needs 10 rows.
    const std::vector<int64_t> positions = {2, 5, 9};
    const int64_t n_kv = 10;
    const CacheValues initial = random_caches(kD, kLayers * kSeqs * kCtx, kLayers * kSeqs * kEnc, 15);
    const std::vector<float> xs = random_values(size_t(kD * kSeqs), 7);
    // A sequence sees its history and the row it writes, so the visible counts are 3, 6 and 10 of
    // the 10 cells; the rest is hidden noise.
    const std::vector<float> cells = visible_rows(n_kv, {positions[0] + 1, positions[1] + 1, positions[2] + 1});
    CacheFixture batched(type, initial, kCtx, kEnc, int32_t(kSeqs));
    GraphRunner runner;
    AttentionWeights w(runner, kD, true, 60);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {kD, kSeqs}, xs);
    // The sequences lie along the last dimension, one mask row each; the dimension of size 1
    // before it lets the heads share that row.
    ggml_tensor* mask = runner.input(GGML_TYPE_F16, {n_kv, 1, 1, kSeqs}, cells);
    ggml_tensor* rows = row_input(runner, kSeqs);
    ggml_tensor* out =
        auralis::self_attn_step_batched(runner.ctx(), runner.graph(), x, batched.cache(), mask, rows, w.projections(),
                                        {kHeads, kD, kLayer, int32_t(n_kv)}, int32_t(kSeqs));
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = runner.run_one(out, [&] { set_rows_input(rows, positions); });
    const CacheValues batched_after = batched.read();

    for (int64_t b = 0; b < kSeqs; ++b) {
        SCOPED_TRACE(testing::Message() << "sequence " << b);
        // Cut from the initial values and not from the batched cache after its run, so both roads
        // start from the same history.
        CacheFixture single(type, sequence_of(initial, b, kCtx, kEnc), kCtx, kEnc, 1);
        GraphRunner alone;
        // Seed 60 again, so these weights equal those of the batched graph.
        AttentionWeights same(alone, kD, true, 60);
        ggml_tensor* xb =
            alone.input(GGML_TYPE_F32, {kD, 1}, std::vector<float>(xs.begin() + b * kD, xs.begin() + (b + 1) * kD));
        ggml_tensor* mb = alone.input(GGML_TYPE_F16, {n_kv, 1},
                                      std::vector<float>(cells.begin() + b * n_kv, cells.begin() + (b + 1) * n_kv));
        ggml_tensor* row = row_input(alone, 1);
        // The single step runs on the fused path, with its own row of the mask and its own
        // position.
        ggml_tensor* one = auralis::self_attn_step(alone.ctx(), alone.graph(), xb, single.cache(), mb, row,
                                                   same.projections(), {kHeads, kD, kLayer, int32_t(n_kv)}, true);
        ASSERT_NE(one, nullptr);
        const std::vector<float> expected = alone.run_one(one, [&] { set_rows_input(row, {positions[b]}); });
        EXPECT_LT(ref::relative_rms(std::vector<float>(got.begin() + b * kD, got.begin() + (b + 1) * kD), expected),
                  kF32Tolerance);
        const CacheValues single_after = single.read();
        // Compares whole blocks of both layers, so a row written into another sequence's block
        // shows up here too.
        const CacheValues batched_sequence = sequence_of(batched_after, b, kCtx, kEnc);
        // The same rows hold the same keys and values; the three-column
        // products may round apart from the one-column ones.
        EXPECT_LT(ref::relative_rms(batched_sequence.self_k, single_after.self_k), kF32Tolerance);
        EXPECT_LT(ref::relative_rms(batched_sequence.self_v, single_after.self_v), kF32Tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(CacheTypes, BatchedStep, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_F16), type_name);

// Three sequences with 10, 6 and 3 valid encoder frames under per-sequence
// cross masks against cross_attn over each sequence's valid frames alone.
class BatchedCross : public ::testing::TestWithParam<ggml_type> {};

TEST_P(BatchedCross, EqualsTheSingleCrossAttentionPerSequence) {
    const ggml_type type = GetParam();
    const std::vector<int64_t> lengths = {10, 6, 3};
    const CacheValues initial = random_caches(kD, kLayers * kSeqs * kCtx, kLayers * kSeqs * kEnc, 16);
    const std::vector<float> xs = random_values(size_t(kD * kSeqs), 8);
    // Sequence 0 sees all 10 encoder rows, sequence 1 the first 6 and sequence 2 the first 3. Rows
    // past a length hold noise that must not reach the output.
    const std::vector<float> cells = visible_rows(kEnc, lengths);
    CacheFixture batched(type, initial, kCtx, kEnc, int32_t(kSeqs));
    GraphRunner runner;
    AttentionWeights w(runner, kD, true, 70);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {kD, kSeqs}, xs);
    ggml_tensor* mask = runner.input(GGML_TYPE_F16, {kEnc, 1, 1, kSeqs}, cells);
    ggml_tensor* out = auralis::cross_attn_batched(runner.ctx(), x, batched.cache(), mask, w.projections(),
                                                   {kHeads, kD, kLayer, kEnc}, int32_t(kSeqs));
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = runner.run_one(out);

    for (int64_t b = 0; b < kSeqs; ++b) {
        SCOPED_TRACE(testing::Message() << "sequence " << b);
        const CacheValues full = sequence_of(initial, b, kCtx, kEnc);
        // The single cache has no mask to hide the noise, so its cross rows are rebuilt with the
        // valid frames alone.
        CacheValues valid = full;
        valid.cross_k.clear();
        valid.cross_v.clear();
        for (int64_t l = 0; l < kLayers; ++l) {
            // The source still has 10 rows per layer, so layer 1 is read from row 10, though in
            // the shortened copy it starts at row lengths[b], 6 for sequence 1.
            const auto k0 = full.cross_k.begin() + l * kEnc * kD, v0 = full.cross_v.begin() + l * kEnc * kD;
            valid.cross_k.insert(valid.cross_k.end(), k0, k0 + lengths[b] * kD);
            valid.cross_v.insert(valid.cross_v.end(), v0, v0 + lengths[b] * kD);
        }
        // The encoder length given here must match the packed rows, because the layer's offset
        // depends on it.
        CacheFixture single(type, valid, kCtx, int32_t(lengths[b]), 1);
        GraphRunner alone;
        AttentionWeights same(alone, kD, true, 70);
        ggml_tensor* xb =
            alone.input(GGML_TYPE_F32, {kD, 1}, std::vector<float>(xs.begin() + b * kD, xs.begin() + (b + 1) * kD));
        // Uses no mask: hiding frames in the batch must equal never having had them.
        ggml_tensor* one = auralis::cross_attn(alone.ctx(), xb, single.cache(), same.projections(),
                                               {kHeads, kD, kLayer, int32_t(lengths[b])}, true);
        ASSERT_NE(one, nullptr);
        EXPECT_LT(
            ref::relative_rms(std::vector<float>(got.begin() + b * kD, got.begin() + (b + 1) * kD), alone.run_one(one)),
            kF32Tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(CacheTypes, BatchedCross, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_F16), type_name);

TEST(EncDecKvFree, ReturnsTheCacheToEmptyAndMayRepeat) {
    CacheFixture caches(GGML_TYPE_F16, random_caches(kD, kCtx, kEnc, 1), kCtx, kEnc, 1);
    auralis::EncDecKvCache& cache = caches.cache();
    // Moves the counters off their empty values, so that the checks below can see them being
    // reset.
    cache.n_past = cache.n_used = 5;
    cache.n_seq = 3;
    // The second round frees a cache that is already empty, which must neither release anything
    // twice nor change a field.
    for (int round = 0; round < 2; ++round) {
        auralis::enc_dec_kv_free(cache);
        EXPECT_EQ(cache.buffer, nullptr);
        EXPECT_EQ(cache.ctx, nullptr);
        EXPECT_EQ(cache.self_k, nullptr);
        EXPECT_EQ(cache.self_v, nullptr);
        EXPECT_EQ(cache.cross_k, nullptr);
        EXPECT_EQ(cache.cross_v, nullptr);
        EXPECT_EQ(cache.n_past, 0);
        EXPECT_EQ(cache.n_used, 0);
        // An empty cache counts one sequence, not zero.
        EXPECT_EQ(cache.n_seq, 1);
        EXPECT_FALSE(cache.cross_ready);
        // The sizes survive the release; only the buffers, tensors and counters go back to empty.
        EXPECT_EQ(cache.n_ctx, kCtx);
        EXPECT_EQ(cache.T_enc, kEnc);
    }
}

TEST(CacheRowsValid, AcceptsOnlyRowsInsideTheCache) {
    struct Case {
        std::vector<int64_t> rows;
        int32_t n_ctx;
        bool valid;
    };
    // Row 11 is the last of 12, so 12 is refused. An empty list passes, while row 0 fails in a
    // cache of 0 rows. The value 2^40 has 32 zero low bits, so a check that narrowed it to 32 bits
    // first would take it for row 0.
    const std::vector<Case> cases = {
        {{0, 5, 11}, 12, true}, {{}, 12, true},  {{12}, 12, false},
        {{3, -1}, 12, false},   {{0}, 0, false}, {{int64_t(1) << 40}, 12, false},
    };
    for (const Case& tc : cases) {
        log_capture::LogCapture log;
        EXPECT_EQ(auralis::cache_rows_valid(tc.rows.data(), int32_t(tc.rows.size()), tc.n_ctx), tc.valid);
        // A refusal logs exactly one line, and an accepted list logs none.
        EXPECT_EQ(log.lines().size(), tc.valid ? 0u : 1u);
    }
    log_capture::LogCapture log;
    // A null pointer with a count of 2 must be refused before any row is read.
    EXPECT_FALSE(auralis::cache_rows_valid(nullptr, 2, 12));
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
