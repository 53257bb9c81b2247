// The prefill mask, and the key-value cache: creation in both forms, growth
// that keeps the rows in use, the cases in which growth does nothing, and
// release.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "causal_lm_fixture.h"
#include "log_capture.h"
#include "runtime/tensor_store.h"

namespace {

using auralis::LmKvCache;

// '.' for a visible cell, 'x' for a hidden one, one string per row.
std::vector<std::string> mask_picture(const std::vector<ggml_fp16_t>& mask, int32_t columns) {
    std::vector<std::string> rows;
    // Reads the mask as consecutive rows of columns cells, so its size must be a whole multiple of
    // columns; a shorter last row would be indexed past the end.
    for (size_t start = 0; start < mask.size(); start += size_t(columns)) {
        std::string row;
        for (int32_t c = 0; c < columns; ++c) {
            const float v = ggml_fp16_to_fp32(mask[start + size_t(c)]);
            // Only exact zero and negative infinity count as mask values. Anything else becomes
            // '?', which no expected picture contains, so a cell left with a wrong value fails the
            // comparison.
            row += v == 0.0f ? '.' : (std::isinf(v) && v < 0 ? 'x' : '?');
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(PrefillMask, ShowsThePastAndTheChunkUpToEachToken) {
    // 8 columns times 3 chunk tokens gives the 24 cells. Row i shows n_past + i + 1 columns, so
    // with two past rows the pictures open with 3, 4 and 5 dots.
    std::vector<ggml_fp16_t> mask(24);
    ASSERT_TRUE(auralis::build_prefill_mask(mask.data(), 8, 3, 2));
    EXPECT_EQ(mask_picture(mask, 8), (std::vector<std::string>{"...xxxxx", "....xxxx", ".....xxx"}));
}

// The first case needs 2 + 3 = 5 columns and has 4. In the last one n_past + T_chunk does not fit
// in 32 bits, so a plain int32_t sum could not be compared with max_n_kv.
TEST(PrefillMask, RefusesGeometryThatDoesNotFit) {
    const struct {
        bool buffer;
        int32_t max_n_kv, t_chunk, n_past;
        const char* line;
    } cases[] = {
        {true, 4, 3, 2, "causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=3 n_past=2)"},
        {false, 8, 3, 2, "causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=3 n_past=2)"},
        {true, 0, 3, 0, "causal_lm prefill mask: bad geometry (max_n_kv=0 T_chunk=3 n_past=0)"},
        {true, 8, 0, 2, "causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=0 n_past=2)"},
        {true, 8, 3, -1, "causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=3 n_past=-1)"},
        {true, 2147483647, 2, 2147483647, "causal_lm prefill mask: bad geometry (max_n_kv=2147483647 T_chunk=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // 7 is neither of the two mask values and is exact in half precision, so a single cell
        // written before the refusal shows up in the comparison below.
        const ggml_fp16_t marker = ggml_fp32_to_fp16(7.0f);
        std::vector<ggml_fp16_t> mask(32, marker);
        log_capture::LogCapture log;
        EXPECT_FALSE(auralis::build_prefill_mask(c.buffer ? mask.data() : nullptr, c.max_n_kv, c.t_chunk, c.n_past));
        EXPECT_TRUE(log.has(auralis::kLogError, c.line));
        EXPECT_EQ(mask, std::vector<ggml_fp16_t>(32, marker)) << "filled despite the refusal";
    }
}

// A count of 0 or 1 gives the single form with its plain tensor names and n_seq 1; 3 gives the
// batched form, whose tensors hold three times as many elements.
TEST(KvCache, MakesOneOrSeveralSequencesOfZeros) {
    CpuBackend backend;
    const struct {
        int32_t n_seq, kv_type;
        const char* k_name;
        const char* v_name;
        int32_t cache_n_seq;
    } cases[] = {
        {1, 1, "kv_self_k", "kv_self_v", 1},
        {0, 0, "kv_self_k", "kv_self_v", 1},
        {3, 1, "kv_self_k_batched", "kv_self_v_batched", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k_name + std::string(" n_seq ") + std::to_string(c.n_seq));
        LmKvCache cache;
        // Starts the counters away from zero, so the checks for 0 below prove that creation resets
        // them.
        cache.n_used = cache.n_valid = 5;
        ASSERT_TRUE(auralis::kv_init_batched(cache, backend.get(), 16, 2, 4, 3, c.n_seq, c.kv_type));
        EXPECT_EQ(std::string(cache.k->name), c.k_name);
        EXPECT_EQ(std::string(cache.v->name), c.v_name);
        EXPECT_EQ(cache.k->type, ggml_type(c.kv_type));
        // 16 rows of 2 * 4 values in 3 layers make 384 elements for one sequence and 1152 for
        // three.
        EXPECT_EQ(ggml_nelements(cache.k), 16 * 2 * 4 * 3 * c.cache_n_seq);
        EXPECT_EQ(ggml_nelements(cache.v), ggml_nelements(cache.k));
        // Both tensors must live in the one buffer the cache owns, since that is the handle
        // released with it.
        EXPECT_EQ(cache.k->buffer, cache.buffer);
        EXPECT_EQ(cache.v->buffer, cache.buffer);
        EXPECT_EQ(cache.n_ctx, 16);
        EXPECT_EQ(cache.n_seq, c.cache_n_seq);
        EXPECT_EQ(cache.n_used, 0);
        EXPECT_EQ(cache.n_valid, 0);
        for (const ggml_tensor* t : {cache.k, cache.v}) {
            for (float v : GraphRunner::values_of(t)) ASSERT_EQ(v, 0.0f);
        }
        auralis::kv_cache_free(cache);
    }
}

// The sequence count also selects the prefix of the log line: one sequence reports as kv_init, two
// or more as kv_init_batched, though the same function is called for all.
TEST(KvCache, RefusesOtherElementTypesAndEmptyGeometry) {
    CpuBackend backend;
    const struct {
        int32_t n_ctx, n_seq, kv_type;
        const char* line;
    } cases[] = {
        {16, 1, 2, "causal_lm kv_init: unsupported kv_type=2"},
        {16, 3, 8, "causal_lm kv_init_batched: unsupported kv_type=8"},
        {0, 1, 1, "causal_lm kv_init: bad geometry (n_ctx=0"},
        {-4, 2, 1, "causal_lm kv_init_batched: bad geometry (n_ctx=-4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log_capture::LogCapture log;
        LmKvCache cache;
        EXPECT_FALSE(auralis::kv_init_batched(cache, backend.get(), c.n_ctx, 2, 4, 2, c.n_seq, c.kv_type));
        EXPECT_TRUE(log.has(auralis::kLogError, c.line));
        // A refused creation must leave no half-made cache behind: context, buffer and tensor are
        // all still null, and releasing such a cache has to be accepted too.
        EXPECT_EQ(cache.context, nullptr);
        EXPECT_EQ(cache.buffer, nullptr);
        EXPECT_EQ(cache.k, nullptr);
        auralis::kv_cache_free(cache);
    }
}

// Fills every element of both tensors with a value that names its place.
void fill_with_places(const LmKvCache& cache) {
    for (ggml_tensor* t : {cache.k, cache.v}) {
        std::vector<float> values(size_t(ggml_nelements(t)));
        // 1999 is no multiple of the 8-value row, so the pattern does not line up with rows, and a
        // row copied from a nearby place differs. The added fraction keeps every value above zero,
        // so a stale cell cannot pass for a cleared one.
        for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 1999) + (t == cache.k ? 0.25f : 0.5f);
        GraphRunner::set_values(t, values);
    }
}

TEST(KvCacheGrow, KeepsTheRowsInUseOfEveryLayerAndZerosTheRest) {
    CpuBackend backend;
    const int32_t old_ctx = 4096, new_ctx = 8192, heads = 2, dim = 4, layers = 3, used = 300, row = heads * dim;
    LmKvCache cache;
    ASSERT_TRUE(auralis::kv_init(cache, backend.get(), old_ctx, heads, dim, layers, 1));
    fill_with_places(cache);  // rows past n_used hold values too: they must not move
    // The reference is read back from the tensors instead of reusing the floats written, because
    // half precision rounds them: 1500.25 is stored as 1500.
    const std::vector<float> old_k = GraphRunner::values_of(cache.k), old_v = GraphRunner::values_of(cache.v);
    cache.n_used = used;
    // One less than n_used, so growth that mixed up the two counters or set both from one would be
    // noticed.
    cache.n_valid = used - 1;
    ggml_backend_buffer_t old_buffer = cache.buffer;

    ASSERT_TRUE(auralis::kv_grow(cache, backend.get(), new_ctx, heads, dim, layers));
    EXPECT_NE(cache.buffer, old_buffer);
    EXPECT_EQ(cache.n_ctx, new_ctx);
    EXPECT_EQ(cache.n_used, used);
    EXPECT_EQ(cache.n_valid, used - 1);
    EXPECT_EQ(cache.k->type, GGML_TYPE_F16);
    EXPECT_EQ(std::string(cache.k->name), "kv_self_k");
    for (auto [tensor, before] : {std::pair{cache.k, &old_k}, std::pair{cache.v, &old_v}}) {
        const std::vector<float> after = GraphRunner::values_of(tensor);
        ASSERT_EQ(after.size(), size_t(new_ctx) * row * layers);
        // Mismatches are counted and checked once per tensor; a separate expectation for each of
        // the 196608 elements could flood the output.
        size_t wrong = 0;
        for (int32_t l = 0; l < layers; ++l) {
            for (int32_t p = 0; p < new_ctx; ++p) {
                for (int32_t e = 0; e < row; ++e) {
                    // Layers lie one after another, so a layer's start depends on the context
                    // length. Layer 1 begins at element 4096 * 8 = 32768 before growth and at 8192
                    // * 8 = 65536 after it, which is why one block copy of the old data would
                    // misplace all layers but the first.
                    const float got = after[(size_t(l) * new_ctx + size_t(p)) * row + size_t(e)];
                    const float want = p < used ? (*before)[(size_t(l) * old_ctx + size_t(p)) * row + size_t(e)] : 0.0f;
                    wrong += got != want;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << tensor->name;
    }
    auralis::kv_cache_free(cache);
}

// Each refusal must return false and keep the cache usable as it was. The last case asks for two
// layers from a cache made with one, so the geometry given does not match its tensors.
TEST(KvCacheGrow, DoesNothingWithoutSomethingToGrow) {
    CpuBackend backend;
    LmKvCache single, batched, empty, wrong_layers;
    ASSERT_TRUE(auralis::kv_init(single, backend.get(), 4096, 2, 4, 1, 1));
    ASSERT_TRUE(auralis::kv_init_batched(batched, backend.get(), 64, 2, 4, 1, 3, 1));
    ASSERT_TRUE(auralis::kv_init(wrong_layers, backend.get(), 64, 2, 4, 1, 1));
    const struct {
        const char* name;
        LmKvCache* cache;
        int32_t new_ctx, layers;
    } cases[] = {
        {"same size", &single, 4096, 1},
        {"smaller", &single, 100, 1},
        {"batched", &batched, 8192, 1},
        {"no tensors", &empty, 8192, 1},
        {"geometry of another cache", &wrong_layers, 128, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies the handles and sizes, not the tensor data, for comparison after the call.
        const LmKvCache before = *c.cache;
        EXPECT_FALSE(auralis::kv_grow(*c.cache, backend.get(), c.new_ctx, 2, 4, c.layers));
        EXPECT_EQ(c.cache->buffer, before.buffer);
        EXPECT_EQ(c.cache->k, before.k);
        EXPECT_EQ(c.cache->n_ctx, before.n_ctx);
    }
    // The empty cache is left out because it was never given anything to release.
    for (LmKvCache* c : {&single, &batched, &wrong_layers}) auralis::kv_cache_free(*c);
}

TEST(KvCacheFree, ClearsTheCacheAndIsHarmlessTwice) {
    CpuBackend backend;
    LmKvCache cache;
    ASSERT_TRUE(auralis::kv_init_batched(cache, backend.get(), 32, 2, 4, 2, 3, 1));
    cache.n_used = cache.n_valid = 7;
    // The second round releases an already cleared cache. The counters and handles are reset,
    // while n_ctx and n_seq keep their values through both rounds.
    for (int round = 0; round < 2; ++round) {
        auralis::kv_cache_free(cache);
        EXPECT_EQ(cache.k, nullptr);
        EXPECT_EQ(cache.v, nullptr);
        EXPECT_EQ(cache.context, nullptr);
        EXPECT_EQ(cache.buffer, nullptr);
        EXPECT_EQ(cache.n_used, 0);
        EXPECT_EQ(cache.n_valid, 0);
        EXPECT_EQ(cache.n_ctx, 32);
        EXPECT_EQ(cache.n_seq, 3);
    }
    auralis::TensorStore store;
    // The context holds tensor descriptions only; the data comes from the backend buffer. One
    // tensor is needed, as ggml returns no buffer for a context with nothing to allocate.
    store.context = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    ggml_new_tensor_1d(store.context, GGML_TYPE_F32, 64);
    store.buffer = ggml_backend_alloc_ctx_tensors(store.context, backend.get());
    ASSERT_NE(store.buffer, nullptr);
    for (int round = 0; round < 2; ++round) {
        auralis::ctx_buffer_free(store);
        EXPECT_EQ(store.context, nullptr);
        EXPECT_EQ(store.buffer, nullptr);
    }
}

}  // namespace
