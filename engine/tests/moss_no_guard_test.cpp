// MOSS runs with AURALIS_NO_REPETITION_GUARD set, in a program of its own
// (the switch is read once per process): a repeating answer runs to the
// generation budget, max(256, 2 T_enc + 128) and never more than the
// context leaves, and the run returns 18 with the partial text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "moss_fixture.h"

namespace {

namespace mf = moss_fixture;

TEST(MossWithoutGuard, ARepeatingAnswerRunsToTheBudget) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    struct Case {
        const char* what;
        size_t samples;
        int32_t n_ctx;
        int32_t tokens;
    };
    // 4 s: 100 audio tokens and 4 markers (the last ends the block), a prompt of
    // 110 and a budget of 328.
    const std::vector<Case> cases = {{"one second", 16000, 0, 256},
                                     {"four seconds", 64000, 0, 328},
                                     {"four seconds, a smaller context", 64000, 110 + 300, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mf::Loaded loaded(mf::forced_description(mf::cycling_chain()), AURALIS_BACKEND_CPU, c.n_ctx);
        log_capture::LogCapture log;
        ASSERT_EQ(loaded.run(mf::clip(c.samples)), AURALIS_STATUS_OUTPUT_TRUNCATED);
        EXPECT_TRUE(
            log.has(auralis::kLogWarning, "moss run: output truncated at " + std::to_string(c.tokens) + " tokens"))
            << log.all();
        EXPECT_FALSE(log.has("repeating")) << log.all();
        EXPECT_EQ(loaded.text().rfind("Hello.Hello.", 0), 0u) << loaded.text();
    }
}

}  // namespace
