// The Moonshine Streaming batched run on the CPU (the serial road: each clip
// as the offline run takes it) and the window rule of the lockstep road.
#include "arch/moonshine_streaming/moonshine_streaming_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auralis.h"
#include "blocks/decoding/encdec_loop.h"
#include "moonshine_streaming_loaded.h"

namespace {

namespace sf = moonshine_streaming_fixture;

TEST(MoonshineStreamingBatchWindow, StartsSmallAndDoublesUpToTheCap) {
    for (const auto& [K, first] : {std::pair{448, 64}, {2048, 64}, {64, 64}, {40, 32}, {1, 1}}) {
        EXPECT_EQ(auralis::moonshine_streaming_first_window(K), first) << "K " << K;
    }
    for (const auto& [cap, windows] :
         {std::pair{448, std::vector<int32_t>{64, 128, 256, 448}}, {40, std::vector<int32_t>{32, 40}}}) {
        const int32_t K = cap;  // a plain variable, which the step builder below may capture
        std::vector<int32_t> built;
        const auralis::EncDecStepBuilder record = [&](int32_t capacity, auralis::EncDecStepIO&) {
            built.push_back(capacity);
            return AURALIS_STATUS_OK;
        };
        auralis::F16Mask mask;
        auralis::EncDecStepIO io;
        mask.rows = 2;
        mask.capacity = 0;
        ASSERT_EQ(auralis::grow_f16_mask(
                      mask, 0, K,
                      [&](int32_t, auralis::EncDecStepIO& out) {
                          return record(auralis::moonshine_streaming_first_window(K), out);
                      },
                      io),
                  AURALIS_STATUS_OK);
        mask.capacity = auralis::moonshine_streaming_first_window(K);
        for (int32_t p = 1; p < K; ++p) ASSERT_EQ(auralis::grow_f16_mask(mask, p, K, record, io), AURALIS_STATUS_OK);
        EXPECT_EQ(built, windows) << "K " << K;
    }
}

class MoonshineStreamingBatch : public sf::Loaded {};

TEST_F(MoonshineStreamingBatch, OnTheCpuEachClipRunsAsTheOfflineRun) {
    ASSERT_EQ(load(sf::forced({10, 11, 12})), AURALIS_STATUS_OK);
    const std::vector<float> a = sf::clip(1000), b = sf::clip(64 * 32 + 1);
    const float* clips[] = {a.data(), nullptr, b.data(), a.data()};
    const int32_t counts[] = {1000, 0, int32_t(b.size()), 1000};
    ASSERT_EQ(auralis::moonshine_streaming_run_batch(session_, clips, counts, 4, nullptr), AURALIS_STATUS_OK);
    const auto& results = session_->batch_results;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].status, AURALIS_STATUS_OK);
    EXPECT_EQ(results[0].text, sf::text_of({10, 11, 12}));
    EXPECT_EQ(results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[2].status, AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(results[3].text, results[0].text);
    // A second call starts a fresh list.
    ASSERT_EQ(auralis::moonshine_streaming_run_batch(session_, clips, counts, 1, nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(session_->batch_results.size(), 1u);

    session().abort_cb = [](void*) { return true; };
    EXPECT_EQ(auralis::moonshine_streaming_run_batch(session_, clips, counts, 4, nullptr), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session_->batch_results.empty());
    EXPECT_EQ(auralis::moonshine_streaming_run_batch(session_, clips, counts, 0, nullptr),
              AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace
