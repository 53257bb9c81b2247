// Canary-Qwen runs with AURALIS_NO_REPETITION_GUARD set, in a program of its
// own (the switch is read once per process): a repeating answer runs to the
// generation budget, the budget stop drops nothing, and the run returns 18
// with the partial text. The budget is 256 tokens, or twelve a second of
// audio when that is more, and never more than the context leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "auralis.h"
#include "blocks/decoding/generation_budget.h"
#include "canary_qwen_fixture.h"
#include "log_capture.h"

namespace {

namespace cf = canary_qwen_fixture;
using auralis::canary_qwen::CanaryQwenModel;

TEST(CanaryQwenWithoutGuard, ARepeatingAnswerRunsToTheBudget) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    struct Case {
        const char* what;
        int32_t frames;  // 0: a one-second clip
        int32_t n_ctx;
        int32_t tokens;
    };
    // A 700-token prompt in a 1000-token context leaves 300 tokens.
    for (const Case& c : std::vector<Case>{{"one second", 0, 0, 256}, {"a smaller context", 700, 1000, 300}}) {
        SCOPED_TRACE(c.what);
        cf::Loaded loaded(cf::forced_description(cf::cycling_chain()), AURALIS_BACKEND_CPU, c.n_ctx);
        const auto& m = *static_cast<const CanaryQwenModel*>(loaded.model());
        size_t samples = 16000;
        if (c.frames > 0) {
            const int32_t audio = c.frames - int32_t(m.prefix_ids.size() + m.suffix_ids.size());
            while (auralis::subsampled_length(int32_t(m.frontend->analysed_frames(samples)), 8) != audio) {
                samples += 160;
            }
        }
        log_capture::LogCapture log;
        ASSERT_EQ(loaded.run(cf::clip(samples)), AURALIS_STATUS_OUTPUT_TRUNCATED);
        EXPECT_TRUE(log.has(auralis::kLogWarning, "canary_qwen run: output truncated at " + std::to_string(c.tokens) +
                                                      " tokens \u2014 decode reached the generation budget before "
                                                      "end-of-stream; the transcript may be incomplete."))
            << log.all();
        EXPECT_FALSE(log.has("repeating")) << log.all();
        EXPECT_EQ(loaded.text().rfind(" hello world hello world", 0), 0u) << loaded.text();
    }
}

}  // namespace
