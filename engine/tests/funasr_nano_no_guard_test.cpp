// FunASR-Nano runs with AURALIS_NO_REPETITION_GUARD set, in a program of
// its own (the switch is read once per process): a repeating answer runs to
// the generation budget of 256 tokens and the run returns 18 with the
// partial text.
#include <gtest/gtest.h>

#include <string>

#include "auralis.h"
#include "funasr_nano_fixture.h"
#include "log_capture.h"

namespace {

namespace ff = funasr_nano_fixture;

TEST(FunAsrNanoWithoutGuard, ARepeatingAnswerRunsToTheBudget) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    ff::Loaded loaded(ff::forced_description(ff::cycling_chain()));
    log_capture::LogCapture log;
    ASSERT_EQ(loaded.run(ff::clip(16000)), AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has(auralis::kLogWarning,
                        "funasr_nano run: output truncated at 256 tokens — decode reached the generation budget"))
        << log.all();
    EXPECT_FALSE(log.has("repeating")) << log.all();
    EXPECT_EQ(loaded.text().rfind(" hello world hello world", 0), 0u) << loaded.text();
}

}  // namespace
