// A batched Voxtral run with AURALIS_DUMP_DIR set, in a process of its own
// (the dump folder is read once per process): the batch runs clip by clip
// through the single run, so each record equals that clip's own run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auralis.h"
#include "batch_comparison.h"
#include "log_capture.h"
#include "voxtral_fixture.h"
#include "voxtral_loaded.h"

namespace {

namespace vf = voxtral_fixture;
namespace bc = batch_comparison;

TEST(VoxtralBatchDump, ADumpingSessionRunsTheBatchClipByClip) {
    const std::string folder = fixture::temp_folder("voxtral_batch_dump");
    std::filesystem::create_directories(folder);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", folder);
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const std::vector<float> one = vf::clip(100), two = vf::clip(size_t(vf::Geometry{}.window_samples()) + 1);
    bc::expect_batch_equals_single_runs(loaded.session(), {&one, nullptr, &two}, vf::run_params());
    EXPECT_EQ(vf::session_of(loaded).kv_batched.cache.k, nullptr);
    EXPECT_TRUE(std::filesystem::exists(folder + "/proj.out.f32"));
    std::filesystem::remove_all(folder);
}

}  // namespace
