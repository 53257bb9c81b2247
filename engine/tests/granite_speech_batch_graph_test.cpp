// The Granite batched decoder graphs on the CPU against the plain reference
// with the four multipliers: a prefill of three prompts of 5, 9 and 12
// tokens (their audio rows after a shared prefix) gives each prompt's
// last-row logits and argmax, a batched step after it each prompt's next
// logits; and the builders refuse soft-max attention and a cache of another
// sequence count.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "arch/granite_speech/granite_speech_decoder.h"
#include "blocks/causal_lm/kv_cache.h"
#include "causal_lm_fixture.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "granite_speech_lm_reference.h"
#include "granite_speech_loaded.h"
#include "graph_runner.h"
#include "log_capture.h"
#include "runtime/compute_pass.h"

namespace {

namespace gs = auralis::granite;
using granite_speech_fixture::Loaded;
using ref::Values;

// Bound on the relative RMS over a whole logit row, not on single values.
constexpr double kTolerance = 1e-4;
// Must hold the longest prompt and the token of the step after it, 12 + 1 rows.
constexpr int32_t kCacheRows = 32;
constexpr int32_t kPrefix = 2;
// Floats per audio row; has to equal the decoder width of the fixture's model.
constexpr int32_t kHidden = 16;

// The cache lives across graphs while the compute context is made anew for each. The order for a
// graph is fresh, build, compute, upload the inputs, run.
class GraniteSpeechBatchGraphs : public granite_speech_fixture::ModelFiles {
protected:
    GraniteSpeechBatchGraphs() : ModelFiles("granite_speech_batch_graphs") {
        loaded_ = std::make_unique<Loaded>(write(granite_speech_fixture::Options{}), AURALIS_BACKEND_CPU);
    }
    // The cache was made on the model's device, and this body runs before the members go, so it is
    // freed while the model is still loaded.
    ~GraniteSpeechBatchGraphs() override { auralis::kv_cache_free(kv_); }

    // Replaces the former cache; a test calls it before its first graph, as the builders take the
    // cache's shape into account.
    void make_cache(int32_t sequences) {
        const gs::DecoderHparams& d = model().hparams.decoder;
        auralis::kv_cache_free(kv_);
        ASSERT_TRUE(auralis::kv_init_batched(kv_, model().devices.primary, kCacheRows, d.n_kv_heads, d.head_dim,
                                             d.n_layers, sequences, 0));
    }
    const gs::GraniteModel& model() const { return loaded_->model(); }
    gs::GraniteSession& session() { return loaded_->session(); }
    void fresh() { ASSERT_EQ(auralis::fresh_compute_context(&session(), "test", size_t{32} << 20), AURALIS_STATUS_OK); }
    // Only allocates the graph, in spite of its name. Inputs can be set after this and before run,
    // which does the computing.
    void compute(ggml_cgraph* graph) {
        ASSERT_EQ(auralis::allocate_graph(&session(), model().devices.backends, 16384, graph, "test", "test"),
                  AURALIS_STATUS_OK);
    }
    void run(ggml_cgraph* graph) {
        ASSERT_EQ(auralis::compute_graph(&session(), graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }

    std::unique_ptr<Loaded> loaded_;
    auralis::LmKvCache kv_;
};

// Prompt ids of random tokens with zeros in the audio slots.
std::vector<int32_t> prompt(int32_t T, int32_t audio, uint32_t seed) {
    std::vector<int32_t> ids;
    // Maps a value to an id by (v + 1) * 120, cutting the fraction: 0.5 becomes 180.
    for (float v : granite_speech_fixture::random_values(size_t(T), seed)) ids.push_back(int32_t((v + 1.0f) * 120.0f));
    // Needs T of at least kPrefix + audio. The prompt of 5 with one audio row gets its zero at
    // index 2 and keeps two tokens after it.
    std::fill(ids.begin() + kPrefix, ids.begin() + kPrefix + audio, 0);
    return ids;
}

// The first of equal maxima, so a tie goes to the lowest id.
int32_t argmax_of(const Values& v) { return int32_t(std::max_element(v.begin(), v.end()) - v.begin()); }

TEST_F(GraniteSpeechBatchGraphs, PrefillAndStepGiveEachPromptsOwnLogits) {
    const lmref::Decoder r = granite_speech_fixture::reference_decoder(model());
    // Unequal on purpose of the check: after prefix and audio the prompts have 2, 4 and 6 tokens
    // left, so a last row taken at a shared index would give wrong logits for the shorter ones.
    const int32_t lengths[] = {5, 9, 12}, audio_rows[] = {1, 3, 4};
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> audio;
    std::vector<auralis::BatchedPromptClip> clips;
    for (size_t c = 0; c < 3; ++c) {
        ids.push_back(prompt(lengths[c], audio_rows[c], uint32_t(40 + c)));
        audio.push_back(granite_speech_fixture::random_values(size_t(kHidden * audio_rows[c]), uint32_t(50 + c)));
    }
    // A loop of its own, because the clips point into ids and audio. Growing those vectors after
    // taking the addresses could move their elements.
    for (size_t c = 0; c < 3; ++c) clips.push_back({true, &ids[c], kPrefix, &audio[c]});
    make_cache(3);
    fresh();
    const auralis::BatchedPrompts p = auralis::batched_prompts(clips, kHidden);
    // Sized by the longest prompt (p.T) and the most audio rows (4), for 3 sequences with flash
    // attention on.
    const auralis::LmBatchedPrefillGraph g = gs::granite_prefill_batched_graph(session().compute_ctx, model().weights,
                                                                               model().hparams, kv_, p.T, 4, 3, true);
    ASSERT_NE(g.graph, nullptr);
    compute(g.graph);
    auralis::upload_lm_batched_prompts(g, p);
    run(g.graph);
    const std::vector<float> logits = GraphRunner::values_of(g.logits);
    std::vector<int32_t> argmax(3);
    ggml_backend_tensor_get(g.argmax, argmax.data(), 0, 3 * sizeof(int32_t));
    // The three logit rows lie one after another, so prompt c starts at c * vocab.
    const size_t vocab = logits.size() / 3;
    for (size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "prompt " << c);
        // The reference runs this prompt alone and without padding. A match therefore shows that
        // neither the padding nor the neighbouring prompts reached its logits.
        const Values want = lmref::prefill_logits(r, ids[c], {audio[c].begin(), audio[c].end()}, kPrefix);
        const std::vector<float> got(logits.begin() + int64_t(c * vocab), logits.begin() + int64_t((c + 1) * vocab));
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance);
        EXPECT_EQ(argmax[c], argmax_of(want));
    }

    // The prefill's results are already copied out; its keys and values stay in kv_ for the step.
    fresh();
    // The step looks at 16 cache rows per sequence, which is also the width of the mask below.
    const auralis::LmBatchedStepGraph s =
        gs::granite_step_batched_graph(session().compute_ctx, model().weights, model().hparams, kv_, 16, 3, true);
    ASSERT_NE(s.graph, nullptr);
    compute(s.graph);
    // Different tokens, so that sequences swapped in the step would show in the logits.
    const std::vector<int32_t> tokens = {77, 78, 79};
    std::vector<int32_t> positions;
    std::vector<int64_t> rows;
    // Starts with every row closed, in half floats; the loop then opens the rows a prompt really
    // has.
    std::vector<ggml_fp16_t> mask(size_t(16) * 3, ggml_fp32_to_fp16(-INFINITY));
    for (size_t c = 0; c < 3; ++c) {
        // The new token goes right behind its own prompt: position and cache row are both 5, 9 and
        // 12, not the shared padded length.
        positions.push_back(lengths[c]);
        rows.push_back(lengths[c]);
        // Includes the new token's own row. Prompt 0 opens rows 0 to 5 and keeps 6 to 15 closed,
        // so whatever the longer prompts' padding left there is not seen.
        for (int32_t q = 0; q <= lengths[c]; ++q) mask[c * 16 + size_t(q)] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(s.ids, tokens.data(), 0, ggml_nbytes(s.ids));
    ggml_backend_tensor_set(s.positions, positions.data(), 0, ggml_nbytes(s.positions));
    ggml_backend_tensor_set(s.kv_rows, rows.data(), 0, ggml_nbytes(s.kv_rows));
    ggml_backend_tensor_set(s.mask, mask.data(), 0, ggml_nbytes(s.mask));
    run(s.graph);
    const std::vector<float> next = GraphRunner::values_of(s.logits);
    for (size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "step " << c);
        // The reference has no cache here: it reads the prompt with the new token from the start,
        // which the cached step has to equal.
        std::vector<int32_t> longer = ids[c];
        longer.push_back(tokens[c]);
        const Values want = lmref::prefill_logits(r, longer, {audio[c].begin(), audio[c].end()}, kPrefix);
        const std::vector<float> got(next.begin() + int64_t(c * vocab), next.begin() + int64_t((c + 1) * vocab));
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance);
    }
}

TEST_F(GraniteSpeechBatchGraphs, BuildersRefuseSoftMaxAttentionAndAnotherSequenceCount) {
    make_cache(2);
    // Each case breaks one condition and keeps the other: the right count without flash attention,
    // then flash attention with the wrong count.
    const struct {
        const char* what;
        int32_t S;
        bool flash;
    } cases[] = {{"soft-max attention", 2, false}, {"three sequences on a cache of two", 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // Made anew per case, so a message from the first cannot satisfy the second.
        log_capture::LogCapture log;
        EXPECT_EQ(gs::granite_prefill_batched_graph(session().compute_ctx, model().weights, model().hparams, kv_, 8, 2,
                                                    c.S, c.flash)
                      .graph,
                  nullptr);
        EXPECT_EQ(gs::granite_step_batched_graph(session().compute_ctx, model().weights, model().hparams, kv_, 8, c.S,
                                                 c.flash)
                      .graph,
                  nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError, "granite prefill(batched): invalid arg")) << log.all();
        EXPECT_TRUE(log.has(auralis::kLogError, "granite step(batched): invalid arg")) << log.all();
    }
}

}  // namespace
