// Granite speech with AURALIS_NO_FLASH set, in a program of its own (the
// switch is read when a session is made, and fused and soft-max graphs are
// kept apart): the soft-max decoder transcribes the forced text, and a
// batch, which needs fused attention, runs its clips one by one.
#include <gtest/gtest.h>

#include <vector>

#include "auralis.h"
#include "batch_comparison.h"
#include "granite_speech_forced.h"
#include "granite_speech_run_loaded.h"
#include "log_capture.h"

namespace {

namespace gf = granite_speech_fixture;

TEST(GraniteSpeechWithoutFlash, TranscribesAndBatchesClipByClip) {
    log_capture::ScopedEnv off("AURALIS_NO_FLASH", "1");
    gf::RunLoaded loaded(gf::forced_file(gf::hello_chain));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_FALSE(loaded.granite().flash_dec);
    const std::vector<float> one = audio_llm_fixture::clip(16000), two = audio_llm_fixture::clip(32000);
    ASSERT_EQ(loaded.run(two), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hello world");
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    log_capture::LogCapture log;
    batch_comparison::expect_batch_equals_single_runs(loaded.session(), {&one, &two}, rp);
    EXPECT_FALSE(log.has("batched KV cache made for")) << log.all();
}

}  // namespace
