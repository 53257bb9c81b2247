// Whisper's batched run on the Vulkan device, through the real choice of
// the batched decoder: two short clips decode together and each record
// equals the clip's single run on the same device.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "runtime/run_path.h"
#include "whisper_fixture.h"
#include "whisper_graph_session.h"
#include "whisper_run_options.h"

namespace {

// Decodes two sine tones of different length as one batch, then runs each alone on the same
// session and compares status and raw text. The tones are computed, so both paths get identical
// samples. The batched records are copied out before the single runs begin, since those reuse the
// session.
std::vector<float> tone(int32_t n, float hz) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) pcm[size_t(i)] = 0.2f * std::sin(6.2831853f * hz * float(i) / 16000.0f);
    return pcm;
}

TEST(WhisperBatchVulkan, ShortClipsDecodeTogetherAsTheyDoAlone) {
    whisper_fixture::Options o = whisper_fixture::tiny_options();
    o.dec_positions = 32;
    whisper_graphs::Loaded loaded(whisper_fixture::describe(o), AURALIS_BACKEND_VULKAN);
    ASSERT_TRUE(loaded.ready());
    // A quarter of the window and exactly the whole of it: unequal lengths, yet neither is too
    // long to be batched.
    const std::vector<float> a = tone(int32_t(o.n_samples) / 4, 440.0f), b = tone(int32_t(o.n_samples), 900.0f);
    const float* clips[] = {a.data(), b.data()};
    const int32_t counts[] = {int32_t(a.size()), int32_t(b.size())};
    const whisper_run_options::RunOptions options(AURALIS_TIMESTAMPS_SEGMENT);
    auralis_session* session = &loaded.session();
    // Set before the batch runs, because the timing line checked below is logged during that run.
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    log_capture::LogCapture log;
    ASSERT_EQ(auralis::run_batch_core(session, clips, counts, 2, &options.params), AURALIS_STATUS_OK);
    // Without serial=0 the comparison could pass trivially, with clips that had merely been run
    // singly.
    EXPECT_TRUE(log.has("whisper run_batch: n=2 batched=2 serial=0")) << log.all();
    const std::vector<auralis_batch_result> batched = loaded.session().batch_results;
    ASSERT_EQ(batched.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(auralis_run(session, clips[i], counts[i], &options.params), AURALIS_STATUS_OK);
        EXPECT_EQ(batched[i].status, AURALIS_STATUS_OK) << i;
        // Read before the next iteration runs the session again and replaces its result.
        EXPECT_EQ(batched[i].raw_text, auralis_result_raw_text(session)) << i;
    }
}

}  // namespace
