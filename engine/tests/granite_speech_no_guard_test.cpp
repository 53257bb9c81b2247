// Granite speech runs with AURALIS_NO_REPETITION_GUARD set, in a program of
// its own (the switch is read once per process): a repeating answer runs to
// the generation budget of 256 tokens and returns 18 with the partial text,
// alone and in a batch;
// and a model of random weights decodes the tokens a plain reference picks
// greedily from the same audio and prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech_model.h"
#include "arch/granite_speech/granite_speech_prompt.h"
#include "auralis.h"
#include "batch_comparison.h"
#include "blocks/granite_conformer/granite_mel_stack.h"
#include "granite_speech_forced.h"
#include "granite_speech_lm_reference.h"
#include "granite_speech_run_loaded.h"
#include "log_capture.h"

namespace {

namespace gf = granite_speech_fixture;
using audio_llm_fixture::clip;

constexpr double kEmbeddingTolerance = 1e-4;
// The reference follows the decode this far, or to the first step whose two
// best logits lie too close for single precision to order them.
constexpr int32_t kComparedSteps = 48;
constexpr double kTieMargin = 1e-3;

TEST(GraniteSpeechWithoutGuard, ARepeatingAnswerRunsToTheBudget) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    gf::RunLoaded loaded(gf::forced_file(gf::cycling_chain));
    log_capture::LogCapture log;
    ASSERT_EQ(loaded.run(clip(16000)), AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has(auralis::kLogWarning,
                        "granite run: output truncated at 256 tokens — decode reached the generation budget"))
        << log.all();
    EXPECT_FALSE(log.has("repeating")) << log.all();
    EXPECT_EQ(loaded.text().rfind(" hello world hello world", 0), 0u) << loaded.text();
    EXPECT_TRUE(loaded.granite().truncated);
}

TEST(GraniteSpeechWithoutGuard, RepeatingClipsOfABatchRunToTheBudget) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    gf::RunLoaded loaded(gf::forced_file(gf::cycling_chain));
    const std::vector<float> one = clip(16000), two = clip(32000);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    ASSERT_EQ(batch_comparison::run_batch(loaded.session(), {&one, &two}, rp), AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.granite().batch_results.size(), 2u);
    for (const auralis_batch_result& r : loaded.granite().batch_results) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OUTPUT_TRUNCATED);
        EXPECT_EQ(r.text.rfind(" hello world hello world", 0), 0u) << r.text;
    }
}

// The prompt ids with the audio slots, and the slots' first position.
std::vector<int32_t> prompt_ids(const auralis::granite::GraniteModel& model, int32_t n_audio, int32_t& prefix) {
    auralis::granite::GranitePrompt prompt;
    EXPECT_EQ(auralis::granite::granite_build_prompt(model, nullptr, 1024, prompt), AURALIS_STATUS_OK);
    std::vector<int32_t> ids = prompt.prefix;
    ids.insert(ids.end(), size_t(n_audio), 0);
    ids.insert(ids.end(), prompt.suffix.begin(), prompt.suffix.end());
    prefix = int32_t(prompt.prefix.size());
    return ids;
}

// Greedy tokens of the reference, at most `steps`, stopping after
// end-of-text or before a step whose best two logits nearly tie.
std::vector<int32_t> reference_decode(const lmref::Decoder& r, std::vector<int32_t> ids, const ref::Values& audio,
                                      int32_t prefix, int32_t eos, int32_t steps) {
    std::vector<int32_t> out;
    for (int32_t step = 0; step < steps; ++step) {
        const ref::Values logits = lmref::prefill_logits(r, ids, audio, prefix);
        ref::Values sorted = logits;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        if (sorted[0] - sorted[1] < kTieMargin) break;
        const int32_t next = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
        out.push_back(next);
        if (next == eos) break;
        ids.push_back(next);
    }
    return out;
}

TEST(GraniteSpeechWithoutGuard, RandomWeightsDecodeTheReferencesGreedyTokens) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    const gf::Options o;
    const fixture::ModelSpec description = gf::make_file(o);
    gf::RunLoaded loaded(description);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = AURALIS_KV_F32;
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(loaded.model(), &sp, &session), AURALIS_STATUS_OK);
    const std::vector<float> samples = clip(8000);
    const auralis_status status = auralis_run(session, samples.data(), int32_t(samples.size()), nullptr);
    ASSERT_TRUE(status == AURALIS_STATUS_OK || status == AURALIS_STATUS_OUTPUT_TRUNCATED) << status;
    const std::string text = auralis_result_text(session);
    const auto& granite = *static_cast<const auralis::granite::GraniteSession*>(session);

    const auto& model = *static_cast<const auralis::granite::GraniteModel*>(loaded.model());
    std::vector<float> features;
    int32_t frames = 0;
    ASSERT_EQ(auralis::granite_mel_stack(*model.frontend, samples.data(), int32_t(samples.size()), 1, "test", features,
                                         frames),
              AURALIS_STATUS_OK);
    const gf::Reference reference(description, o.g);
    const ref::Values encoded = reference.encoder(features);
    const ref::Values audio = reference.projector(std::vector<float>(encoded.begin(), encoded.end()));
    EXPECT_LT(ref::relative_rms(granite.audio_embeddings, audio), kEmbeddingTolerance);

    int32_t prefix = 0;
    const std::vector<int32_t> ids = prompt_ids(model, granite.n_audio, prefix);
    const int32_t eos = model.vocabulary.eos_id;
    std::vector<int32_t> want = reference_decode(gf::reference_decoder(model), ids, audio, prefix, eos, kComparedSteps);
    ASSERT_GE(want.size(), 8u) << "the reference met a near tie at once: change the seed";
    const bool ended = want.back() == eos;
    if (ended) want.pop_back();
    const std::string expected = model.vocabulary.decode(want.data(), int64_t(want.size()));
    if (ended) {
        EXPECT_EQ(text, expected);
        EXPECT_EQ(status, AURALIS_STATUS_OK);
    } else {
        EXPECT_EQ(text.rfind(expected, 0), 0u) << "engine: " << text << "\nreference: " << expected;
    }
    auralis_session_free(session);
}

}  // namespace
