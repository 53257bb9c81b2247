// The Granite decoder graphs on the CPU against a plain double-precision
// reference with the four multipliers: the prefill with the audio rows in
// place (inside the prompt, at its start, at its end; fused and soft-max
// attention), the step against a prefill one token longer, the head of its
// own or the tied one, and the builders' refusals.
#include "arch/granite_speech/granite_speech_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "audio_llm_reference.h"
#include "blocks/causal_lm/kv_cache.h"
#include "causal_lm_fixture.h"
#include "granite_speech_lm_reference.h"
#include "granite_speech_loaded.h"
#include "graph_runner.h"
#include "log_capture.h"
#include "runtime/compute_pass.h"

namespace {

namespace gs = auralis::granite;
using granite_speech_fixture::Loaded;
using granite_speech_fixture::Options;
using ref::Values;

// A bound on the relative RMS of the logits, float graphs against double arithmetic. It holds only
// with an F32 cache; the F16 test needs its own.
constexpr double kTolerance = 1e-4;
// Room for every prompt and step here (at most 13 positions are filled), yet small enough that 65
// serves as the first length that no longer fits.
constexpr int32_t kCacheRows = 64;

// Holds one loaded model and the key-value cache that its graphs read and write. A test calls load
// first; each graph then takes fresh, a builder, and compute, in that order. The cache lives
// outside the compute context, so what a prefill stored is still there for the step graph built
// after the next fresh.
class GraniteSpeechDecoder : public granite_speech_fixture::ModelFiles {
protected:
    GraniteSpeechDecoder() : ModelFiles("granite_speech_decoder") {}
    // The body runs before the members are destroyed, so the cache is freed while the loaded model
    // still exists.
    ~GraniteSpeechDecoder() override { auralis::kv_cache_free(kv_); }

    // Loads the model of `o` with an F32 cache, so that the comparison sees
    // the graphs' arithmetic and not the F16 rounding.
    void load(const Options& o = {}, ggml_type cache = GGML_TYPE_F32) {
        loaded_ = std::make_unique<Loaded>(write(o), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded_->status, AURALIS_STATUS_OK);
        const gs::DecoderHparams& d = model().hparams.decoder;
        // A test may load several models in turn, so the cache of the previous one is released
        // before kv_init fills the same struct again.
        auralis::kv_cache_free(kv_);
        ASSERT_TRUE(auralis::kv_init(kv_, model().devices.primary, kCacheRows, d.n_kv_heads, d.head_dim, d.n_layers,
                                     cache == GGML_TYPE_F16 ? 1 : 0));
    }
    const gs::GraniteModel& model() const { return loaded_->model(); }
    gs::GraniteSession& session() { return loaded_->session(); }

    // Renews the context that the builders create their tensors in and readies the scheduler. It
    // must come before each builder call, and it ends the use of tensors from the graph before, so
    // results are copied out first.
    void fresh() {
        ASSERT_EQ(auralis::fresh_compute_context(&session(), "test", size_t{32} << 20), AURALIS_STATUS_OK);
        ASSERT_EQ(auralis::session_scheduler(&session(), model().devices.backends, 16384, "test"), AURALIS_STATUS_OK);
    }
    // The upload runs between allocation and computation: the input tensors have no memory to
    // write to until the graph is allocated, and the computation reads them.
    void compute(ggml_cgraph* graph, const std::function<void()>& upload) {
        ASSERT_EQ(auralis::allocate_graph(&session(), model().devices.backends, 16384, graph, "test", "test"),
                  AURALIS_STATUS_OK);
        upload();
        ASSERT_EQ(auralis::compute_graph(&session(), graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }

    // Runs one whole prompt and returns its logits. The audio length and the suffix are derived:
    // 48 floats at width 16 are 3 audio rows, and with 12 ids and a prefix of 5 the suffix is 12 -
    // 5 - 3 = 4. The ids cover the audio positions too. As a side effect the cache holds the
    // prompt, which the step test relies on.
    std::vector<float> prefill(const std::vector<int32_t>& ids, const std::vector<float>& audio, int32_t prefix,
                               bool flash) {
        fresh();
        const int32_t T = int32_t(ids.size()), n_audio = int32_t(audio.size()) / model().hparams.decoder.hidden_size;
        const auralis::LmPrefillGraph p =
            gs::granite_decoder_graph(session().compute_ctx, model().weights, model().hparams, kv_, T, n_audio, prefix,
                                      T - prefix - n_audio, flash);
        EXPECT_NE(p.graph, nullptr);
        // A function that returns a value cannot use ASSERT, so a refused graph is recorded as a
        // failure above and leaves here with no logits.
        if (p.graph == nullptr) return {};
        EXPECT_STREQ(ggml_get_name(p.logits), "dec.logits_raw");
        EXPECT_STREQ(ggml_get_name(p.audio), "dec.audio_features");
        compute(p.graph, [&] { upload_prompt(p.input_ids, p.audio, p.positions, p.attn_mask, ids, audio); });
        return GraphRunner::values_of(p.logits);
    }

    // Reads the weights of the model loaded now, so it has to be called again after each load.
    lmref::Decoder reference() const { return granite_speech_fixture::reference_decoder(model()); }

    std::unique_ptr<Loaded> loaded_;
    auralis::LmKvCache kv_;
};

// Maps a value v to the id (v + 1) * 120, cut to an integer: -1 gives 0, 0 gives 120 and 1 gives
// 240. The same seed gives the same prompt.
std::vector<int32_t> prompt_ids(int32_t T, uint32_t seed) {
    std::vector<int32_t> ids;
    for (float v : granite_speech_fixture::random_values(size_t(T), seed)) ids.push_back(int32_t((v + 1.0f) * 120.0f));
    return ids;
}

TEST_F(GraniteSpeechDecoder, PrefillMatchesTheReferenceWithTheMultipliers) {
    struct Case {
        const char* what;
        bool tied;
        int32_t prefix, audio, suffix;
    };
    // The prompt length is the sum of the three parts, 12 for the first case. A prefix or suffix
    // of 0 puts the audio at the very edge of the prompt, where one of the text parts is empty.
    const Case cases[] = {{"audio inside", false, 5, 3, 4},
                          {"audio first", false, 0, 3, 4},
                          {"audio last", false, 5, 2, 0},
                          {"tied head", true, 2, 2, 2}};
    for (const Case& c : cases) {
        Options o;
        o.tied_head = c.tied;
        load(o);
        const lmref::Decoder r = reference();
        const std::vector<int32_t> ids = prompt_ids(c.prefix + c.audio + c.suffix, 11);
        const std::vector<float> audio = granite_speech_fixture::random_values(size_t(16 * c.audio), 12);
        // One reference serves both kinds of attention, since fusing the attention must not change
        // the result.
        const Values want = lmref::prefill_logits(r, ids, {audio.begin(), audio.end()}, c.prefix);
        for (bool flash : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << ", flash " << flash);
            EXPECT_LT(lmref::relative_rms(prefill(ids, audio, c.prefix, flash), want), kTolerance);
        }
    }
}

TEST_F(GraniteSpeechDecoder, AnF16CacheStaysNearTheReference) {
    load({}, GGML_TYPE_F16);
    const std::vector<int32_t> ids = prompt_ids(9, 31);
    const std::vector<float> audio = granite_speech_fixture::random_values(size_t(16 * 2), 32);
    const Values want = lmref::prefill_logits(reference(), ids, {audio.begin(), audio.end()}, 3);
    // The bound is 200 times that of the F32 tests, as keys and values pass through half precision
    // before attention reads them.
    EXPECT_LT(lmref::relative_rms(prefill(ids, audio, 3, true), want), 2e-2);
}

// Shows that the cache carries the prompt correctly: 12 tokens by prefill and a 13th by the step
// must give the logits of all 13 computed at once.
TEST_F(GraniteSpeechDecoder, AStepAfterThePrefillEqualsAPrefillOneTokenLonger) {
    load();
    const lmref::Decoder r = reference();
    const std::vector<int32_t> ids = prompt_ids(12, 21);
    const std::vector<float> audio = granite_speech_fixture::random_values(size_t(16 * 3), 22);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(testing::Message() << "flash " << flash);
        // Only the filled cache matters here, so the logits are dropped. It is repeated in each
        // round so that prefill and step use the same kind of attention.
        prefill(ids, audio, 4, flash);
        fresh();
        // The step may look at up to 32 cache rows, more than the 13 in use, so the rows beyond
        // the new token must not affect the result.
        const auralis::LmSingleStepGraph g =
            gs::granite_step_graph(session().compute_ctx, model().weights, model().hparams, kv_, 32, flash);
        ASSERT_NE(g.graph, nullptr);
        // Positions count from 0, so after 12 prompt tokens the next one is at 12.
        const int32_t token = 77, position = 12;
        compute(g.graph, [&] { upload_step(g, token, position); });
        std::vector<int32_t> longer = ids;
        longer.push_back(token);
        const Values want = lmref::prefill_logits(r, longer, {audio.begin(), audio.end()}, 4);
        const std::vector<float> got = GraphRunner::values_of(g.logits);
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance);
        // Starts at -1, which is no token's index, so a value that was never read back cannot
        // pass. The graph's own choice is checked against the reference's largest logit, not
        // against the graph's logits.
        int32_t argmax = -1;
        ggml_backend_tensor_get(g.argmax, &argmax, 0, sizeof argmax);
        EXPECT_EQ(argmax, int32_t(std::max_element(want.begin(), want.end()) - want.begin()));
    }
}

TEST_F(GraniteSpeechDecoder, BuildersRefuseWhatDoesNotFit) {
    load();
    struct Case {
        const char* what;
        int32_t T, n_audio, prefix, suffix;
        const char* line;
    };
    // Each row breaks one rule where it can. With a prefix of -1 the lengths still add up (-1 + 2
    // + 2 = 3), so the sign itself must be refused; in the last row 0 + 1 + 64 = 65 also adds up,
    // which leaves the cache size as the reason.
    const Case prefills[] = {
        {"no audio", 4, 0, 2, 2, "granite decoder: invalid arg (T_prompt=4, n_audio=0)"},
        {"no tokens", 0, 1, 0, 0, "granite decoder: invalid arg (T_prompt=0, n_audio=1)"},
        {"lengths apart", 6, 2, 1, 1, "granite decoder: prefix_len(1) + n_audio(2) + suffix_len(1) != T_prompt(6)"},
        {"negative prefix", 3, 2, -1, 2, "!= T_prompt(3)"},
        {"beyond the cache", kCacheRows + 1, 1, 0, kCacheRows, "exceeds kv_cache.n_ctx=64"},
    };
    for (const Case& c : prefills) {
        SCOPED_TRACE(c.what);
        fresh();
        // Made anew for each case, so a line logged by an earlier refusal cannot satisfy this one.
        log_capture::LogCapture log;
        const auralis::LmPrefillGraph p = gs::granite_decoder_graph(
            session().compute_ctx, model().weights, model().hparams, kv_, c.T, c.n_audio, c.prefix, c.suffix, true);
        EXPECT_EQ(p.graph, nullptr);
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
    const struct {
        int32_t n_kv;
        const char* line;
    } steps[] = {{0, "granite step: invalid arg (max_n_kv=0)"},
                 {kCacheRows + 1, "granite step: max_n_kv=65 exceeds kv_cache.n_ctx=64"}};
    for (const auto& c : steps) {
        fresh();
        log_capture::LogCapture log;
        const auralis::LmSingleStepGraph g =
            gs::granite_step_graph(session().compute_ctx, model().weights, model().hparams, kv_, c.n_kv, true);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
    fresh();
    log_capture::LogCapture log;
    // A cache that never went through kv_init. The 4 rows asked for are a valid count, so the
    // refusal is about the cache.
    const auralis::LmKvCache none;
    EXPECT_EQ(gs::granite_step_graph(session().compute_ctx, model().weights, model().hparams, none, 4, true).graph,
              nullptr);
    EXPECT_TRUE(log.has("granite step: kv_cache not initialized")) << log.all();
}

}  // namespace
