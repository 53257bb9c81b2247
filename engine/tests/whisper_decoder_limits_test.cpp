// The limits of the Whisper decoder graphs and caches: the context bounds
// of the token pass and the step graph, the step rows, the cache's type and
// re-creation, the padding that needs no mask, refused caches and
// arguments, each refusal with its message.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "arch/whisper/whisper_compute.h"
#include "arch/whisper/whisper_decoder_passes.h"
#include "log_capture.h"
#include "whisper_graph_session.h"

namespace {

namespace aw = auralis::whisper;
using log_capture::LogCapture;
using whisper_graphs::Loaded;

// One encoder block is enough because these tests work on the decoder. The matrix type matters to
// the cache tests, where a default cache takes its type from the weights.
whisper_fixture::Options small(ggml_type matrices = GGML_TYPE_F32) {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.d_model = 32;
    o.ffn = 64;
    o.matrix_type = matrices;
    o.compact_vocabulary = true;
    return o;
}

// Graphs built in a plain context over a cache of the test's own geometry.
class WhisperDecoderLimits : public ::testing::Test {
protected:
    void SetUp() override {
        // Loaded in SetUp and not in the constructor, so that a failed load can end the test
        // through ASSERT_TRUE. In that case ctx_ is still null, which ggml_free accepts.
        loaded_.emplace(whisper_fixture::describe(small()));
        ASSERT_TRUE(loaded_->ready());
        // The last field is no_alloc: tensors in this context have shapes and links but no data.
        // That suffices, because these graphs are inspected and not computed.
        ctx_ = ggml_init({aw::kPromptContextBytes, nullptr, true});
    }
    void TearDown() override {
        // Released here because loaded_ goes only after TearDown, so the backend that holds the
        // cache's buffer still exists.
        aw::whisper_kv_cache_free(cache_);
        ggml_free(ctx_);
    }

    const aw::WhisperModel& model() const { return loaded_->model(); }

    void make_cache(int32_t T_enc, int32_t layers = 2, int32_t n_ctx = 448) {
        // Frees the previous cache first, so a test may call this again for another geometry.
        aw::whisper_kv_cache_free(cache_);
        ASSERT_TRUE(
            aw::whisper_kv_cache_init(cache_, model().devices.primary, n_ctx, T_enc, 32, layers, GGML_TYPE_F32));
    }

    aw::DecoderGraph tokens(int32_t n_tokens, int32_t n_past, int32_t T_enc = 100, int32_t kv_pad = 1) {
        // Drops the tensors of the graph built before, so a returned graph is good only until the
        // next build. The cache has a context of its own and keeps its tensors.
        ggml_reset(ctx_);
        return aw::build_decoder_graph_kv(ctx_, model().weights, model().hparams, cache_, n_tokens, n_past, T_enc,
                                          kv_pad, false, true);
    }
    aw::StepGraph step(int32_t max_n_kv, int32_t T_enc = 100) {
        ggml_reset(ctx_);
        return aw::build_step_graph(ctx_, model().weights, model().hparams, cache_, max_n_kv, T_enc, true);
    }

    std::optional<Loaded> loaded_;
    ggml_context* ctx_ = nullptr;
    aw::WhisperKvCache cache_;
};

TEST_F(WhisperDecoderLimits, TheContextBoundsTheTokenPassAndTheStepGraph) {
    make_cache(100);
    // 440 past rows plus 8 new tokens fill the context of 448 exactly. With 9 tokens the sum is
    // the 449 of the first refusal.
    EXPECT_NE(tokens(8, 440).graph, nullptr);
    EXPECT_NE(step(448).graph, nullptr);
    const struct {
        const char* what;
        // A closure, so the graph is built inside the loop while the log is being captured, not
        // when the table is set up.
        std::function<bool()> built;
        const char* message;
    } refusals[] = {
        {"one past", [&] { return tokens(9, 440).graph != nullptr; }, "whisper decoder_kv: n_kv=449 exceeds n_ctx=448"},
        {"no tokens", [&] { return tokens(0, 0).graph != nullptr; }, "whisper decoder_kv: invalid arg (ctx="},
        {"no frames", [&] { return tokens(1, 0, 0).graph != nullptr; }, ", n_tokens=1, T_enc=0)"},
        {"step too wide", [&] { return step(449).graph != nullptr; },
         "whisper step: max_n_kv=449 exceeds kv_cache.n_ctx=448"},
        {"step without rows", [&] { return step(0).graph != nullptr; },
         "whisper step: invalid arg (max_n_kv=0, T_enc=100)"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        LogCapture log;
        EXPECT_FALSE(r.built());
        EXPECT_TRUE(log.has(auralis::kLogError, r.message)) << log.all();
    }
    // A refused step graph still carries the width asked for; failure shows in its null graph.
    EXPECT_EQ(step(449).max_n_kv, 449);
}

TEST_F(WhisperDecoderLimits, ACacheTooSmallForTheDecoderIsRefusedBeforeGgmlSeesIt) {
    // One cache layer for a decoder with more. Layers count from 0, so the second one, layer 1, is
    // the first without room.
    make_cache(100, 1);
    LogCapture log;
    EXPECT_EQ(tokens(2, 0).graph, nullptr);
    EXPECT_EQ(step(256).graph, nullptr);
    // The reset has to come before the encoder tensor is made, since that tensor lives in the same
    // context and would be dropped with the rest.
    ggml_reset(ctx_);
    EXPECT_EQ(aw::build_cross_kv_graph(ctx_, model().weights, model().hparams, cache_,
                                       ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 32, 100), 100)
                  .graph,
              nullptr);
    // One capture covers the three builders, so each must have logged the refusal.
    EXPECT_GE(log.count("too few for layer 1"), 3u) << log.all();
    make_cache(100);
    log.clear();
    ggml_reset(ctx_);
    // The layers now match, but 300 encoder rows do not fit a cache made for 100, even with its
    // padding to 256.
    EXPECT_EQ(aw::build_cross_kv_graph(ctx_, model().weights, model().hparams, cache_,
                                       ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 32, 300), 300)
                  .graph,
              nullptr);
    EXPECT_TRUE(log.has("whisper cross_kv: T_enc")) << log.all();
    log.clear();
    EXPECT_EQ(aw::build_cross_kv_graph(ctx_, model().weights, model().hparams, cache_, nullptr, 100).graph, nullptr);
    EXPECT_TRUE(log.has("whisper cross_kv: invalid arg (ctx=")) << log.all();
}

TEST_F(WhisperDecoderLimits, AWholeMultipleOfTheRowBlockNeedsNoCrossMask) {
    for (const int32_t T_enc : {1500, 1536}) {
        SCOPED_TRACE(T_enc);
        make_cache(T_enc);
        // Encoder rows are padded to blocks of 256. 1500 becomes 6 * 256 = 1536, leaving 36 rows
        // that a mask has to hide; 1536 is already whole and leaves none.
        EXPECT_EQ(cache_.T_pad, 1536);
        const bool masked = T_enc < 1536;
        EXPECT_EQ(tokens(3, 0, T_enc).cross_mask != nullptr, masked);
        EXPECT_EQ(step(256, T_enc).cross_mask != nullptr, masked);
    }
}

TEST_F(WhisperDecoderLimits, TheCachelessDecoderUsesAtMostThePositionTable) {
    const auto build = [&](int32_t seq_len) {
        ggml_reset(ctx_);
        return aw::build_decoder_graph(ctx_, model().weights, model().hparams, seq_len, 100, true);
    };
    const aw::DecoderGraph whole = build(448);
    ASSERT_NE(whole.graph, nullptr);
    // The positions are a view of the weight's table and not a copy. These checks come before
    // build(1), which resets the context that holds them.
    EXPECT_EQ(whole.pos_emb->view_src, model().weights.dec_pos_emb);
    EXPECT_EQ(whole.pos_emb->ne[1], 448);
    EXPECT_EQ(whole.causal_mask->ne[0], 448);
    // A single token has no later token to hide, so no causal mask is made.
    EXPECT_EQ(build(1).causal_mask, nullptr);
    LogCapture log;
    EXPECT_EQ(build(449).graph, nullptr);
    EXPECT_TRUE(log.has("whisper decoder: seq_len=449 exceeds max_target_positions=448")) << log.all();
    EXPECT_EQ(build(0).graph, nullptr);
    EXPECT_TRUE(log.has("whisper decoder: invalid arg (ctx=")) << log.all();
}

TEST(WhisperStepRows, ArePowersOfTwoAheadOfThePromptWithinTheContext) {
    const struct {
        int32_t prompt, n_ctx, rows;
    } cases[] = {{5, 448, 448}, {300, 448, 448}, {5, 1024, 512}, {0, 1024, 256}, {256, 1024, 512}, {300, 2048, 1024}};
    for (const auto& c : cases)
        EXPECT_EQ(aw::whisper_max_n_kv(c.prompt, c.n_ctx), c.rows) << c.prompt << " " << c.n_ctx;
}

TEST(WhisperKvCache, FollowsTheSessionTypeOrTheWeightsAndIsMadeAgainForAnotherWindow) {
    // The default follows the weights, except that quantized matrices get F16, as a cache is
    // either F16 or F32. An explicit session type wins over the weights in both directions.
    const struct {
        ggml_type matrices;
        int32_t kv_type;
        ggml_type cache;
    } cases[] = {
        {GGML_TYPE_F32, AURALIS_KV_DEFAULT, GGML_TYPE_F32},  {GGML_TYPE_F16, AURALIS_KV_DEFAULT, GGML_TYPE_F16},
        {GGML_TYPE_Q8_0, AURALIS_KV_DEFAULT, GGML_TYPE_F16}, {GGML_TYPE_F16, AURALIS_KV_F32, GGML_TYPE_F32},
        {GGML_TYPE_F32, AURALIS_KV_F16, GGML_TYPE_F16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << ggml_type_name(c.matrices) << " kv_type " << c.kv_type);
        Loaded loaded(whisper_fixture::describe(small(c.matrices)), AURALIS_BACKEND_CPU, c.kv_type);
        ASSERT_TRUE(loaded.ready());
        aw::WhisperKvCache& kv = loaded.session().kv;
        ASSERT_EQ(aw::whisper_prepare_kv(loaded.session(), loaded.model(), 100), AURALIS_STATUS_OK);
        for (const ggml_tensor* t : {kv.self_k, kv.self_v, kv.cross_k, kv.cross_v}) EXPECT_EQ(t->type, c.cache);
        EXPECT_EQ(kv.n_ctx, 448);
        EXPECT_EQ(kv.T_enc, 100);
        EXPECT_EQ(kv.T_pad, 256);
        EXPECT_STREQ(kv.cross_v->name, "kv_cross_v");
        const ggml_backend_buffer_t buffer = kv.buffer;
        // Set by hand as a marker. A second prepare for the same window must keep both buffer and
        // flag, or encoder results already in the cache would be lost.
        kv.cross_ready = true;
        ASSERT_EQ(aw::whisper_prepare_kv(loaded.session(), loaded.model(), 100), AURALIS_STATUS_OK);
        EXPECT_EQ(kv.buffer, buffer);
        EXPECT_TRUE(kv.cross_ready);
        // 60 and 100 rows both pad to 256, yet the cache is made again: the true length decides,
        // not the padded one. Clearing cross_ready keeps the old window's keys and values from
        // being taken for the new one.
        ASSERT_EQ(aw::whisper_prepare_kv(loaded.session(), loaded.model(), 60), AURALIS_STATUS_OK);
        EXPECT_EQ(kv.T_enc, 60);
        EXPECT_EQ(kv.T_pad, 256);
        EXPECT_FALSE(kv.cross_ready);
    }
}

TEST(WhisperKvCache, RefusesTypesOtherThanF32AndF16) {
    Loaded loaded(whisper_fixture::describe(small()));
    ASSERT_TRUE(loaded.ready());
    aw::WhisperKvCache cache;
    for (const int32_t type : {2, 8}) {
        LogCapture log;
        EXPECT_FALSE(aw::whisper_kv_cache_init(cache, loaded.model().devices.primary, 448, 100, 32, 2, type));
        EXPECT_EQ(cache.ctx, nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError,
                            "whisper kv_cache: unsupported kv_type=" + std::to_string(type) + " (only F16/F32)"))
            << log.all();
    }
    // The same object can be set up after two refusals, as they left nothing in it.
    ASSERT_TRUE(aw::whisper_kv_cache_init(cache, loaded.model().devices.primary, 448, 1500, 32, 2, GGML_TYPE_F16));
    aw::whisper_kv_cache_free(cache);
    EXPECT_EQ(cache.ctx, nullptr);
    EXPECT_EQ(cache.self_k, nullptr);
    EXPECT_EQ(cache.T_enc, 0);
    EXPECT_EQ(cache.T_pad, 0);
    EXPECT_EQ(cache.n_seq, 1);
    // n_ctx reads 448 and not zero after the free, so it does not tell whether a cache exists; ctx
    // and the tensor pointers do.
    EXPECT_EQ(cache.n_ctx, 448);
}

}  // namespace
