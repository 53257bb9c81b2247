// Qwen3-ASR runs with AURALIS_NO_REPETITION_GUARD set, in a program of its
// own (the switch is read once per process): a repeating answer runs to the
// generation budget, the budget stop drops nothing, and the run returns 18
// with the partial text. The budget is 256 tokens, or twelve a second of
// audio when that is more, and never more than the context leaves. A batch
// stops every clip at the budget the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "qwen3_asr_fixture.h"
#include "qwen3_asr_session_helpers.h"

namespace {

namespace qf = qwen3_asr_fixture;

TEST(Qwen3AsrWithoutGuard, ARepeatingAnswerRunsToTheBudget) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    struct Case {
        const char* what;
        size_t samples;
        int32_t n_ctx;
        int32_t tokens;
    };
    // 30 s: 391 audio tokens (a prompt of 406) and a budget of 375 tokens.
    const std::vector<Case> cases = {{"one second", 16000, 0, 256},
                                     {"thirty seconds", 480000, 0, 375},
                                     {"thirty seconds, a smaller context", 480000, 406 + 300, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qf::Loaded loaded(qf::forced_description(qf::cycling_chain()), AURALIS_BACKEND_CPU, c.n_ctx);
        const auto& model = *static_cast<const auralis::qwen3_asr::QwenAsrModel*>(loaded.model());
        const int32_t frames = int32_t(model.frontend->analysed_frames(c.samples));
        if (c.samples == 480000) {
            ASSERT_EQ(auralis::qwen3_asr::chunk_layout(frames, model.hparams).valid_tokens, 391);
        }
        log_capture::LogCapture log;
        ASSERT_EQ(loaded.run(qf::clip(c.samples)), AURALIS_STATUS_OUTPUT_TRUNCATED);
        EXPECT_TRUE(log.has(auralis::kLogWarning, "qwen3_asr run: output truncated at " + std::to_string(c.tokens) +
                                                      " tokens — decode reached the generation budget"))
            << log.all();
        EXPECT_FALSE(log.has("repeating")) << log.all();
        EXPECT_EQ(loaded.text().rfind(" hi hello hi hello", 0), 0u) << loaded.text();
    }
}

TEST(Qwen3AsrWithoutGuard, EveryClipOfABatchRunsToTheBudget) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    qf::Loaded loaded(qf::forced_description(qf::cycling_chain()), AURALIS_BACKEND_CPU, 300);
    const std::vector<float> short_clip = qf::clip(8000), long_clip = qf::clip(16000);
    ASSERT_EQ(qf::run_batch(loaded, {&short_clip, &long_clip}), AURALIS_STATUS_OK);
    ASSERT_EQ(qf::batch_results(loaded).size(), 2u);
    for (const auralis_batch_result& r : qf::batch_results(loaded)) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OUTPUT_TRUNCATED);
        EXPECT_EQ(r.text.rfind(" hi hello hi hello", 0), 0u) << r.text;
    }
    EXPECT_TRUE(qf::session_of(loaded).truncated);
}

}  // namespace
