// The greedy decode of Moonshine Streaming with AURALIS_NO_REPETITION_GUARD
// set: a repeating output runs to the budget and the budget stop drops
// nothing. A program of its own, because the switch is read once per
// process.
#include <gtest/gtest.h>

#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_run.h"
#include "log_capture.h"
#include "moonshine_streaming_fixture.h"
#include "runtime/repetition_guard.h"

namespace {

namespace sf = moonshine_streaming_fixture;

TEST(MoonshineStreamingWithoutGuard, ARepeatingOutputRunsToTheBudget) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    auralis::MoonshineStreamingHparams hp;
    hp.eos_token_id = sf::kEos;
    hp.decoder_start_token_id = sf::kStart;
    hp.dec_max_position_embeddings = 448;
    auralis_session session;
    const auralis::MoonshineStreamingStep cycle = [](int32_t, int32_t n_past, bool, const char*, int32_t& next) {
        next = 10 + n_past % 3;
        return AURALIS_STATUS_OK;
    };
    std::vector<int32_t> ids;
    ASSERT_EQ(auralis::moonshine_streaming_greedy(session, hp, 89, false, false, cycle, ids), AURALIS_STATUS_OK);
    EXPECT_EQ(ids.size(), 89u);
    EXPECT_EQ(auralis::stop_status(session), AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_FALSE(session.repetition);
}

}  // namespace
