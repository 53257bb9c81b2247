// The Voxtral Realtime run with AURALIS_DUMP_DIR set, in a process of its
// own (the dump folder is read once per process): the transcript is the
// same, the stages are written, and the teacher-forced pass leaves the
// logits after the prompt and eight tokens later; a stream keeps all its
// audio embeddings and dumps them with its logits at the end; a batch runs
// clip by clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "voxtral_realtime_streamed.h"

namespace {

namespace vf = voxtral_realtime_fixture;

TEST(VoxtralRealtimeDump, DumpingGivesTheSameTextAndTheTeacherForcedLogits) {
    const std::string folder = fixture::temp_folder("voxtral_realtime_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", dumps);
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(vf::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "hi");
    for (const char* name : {"enc.mel.in", "enc.embedder.out", "enc.block.0.out", "enc.block.1.out", "enc.out",
                             "proj.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
                             "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    // After the prompt the teacher-forced decoder predicts " hi", as the run did.
    const std::vector<float> logits = fixture::read_floats(dumps + "/dec.logits_raw.f32");
    ASSERT_EQ(logits.size(), size_t(vf::vocab_size()));
    EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), vf::hi_id());
    EXPECT_EQ(fixture::read_floats(dumps + "/dec.logits_raw.gen8.f32").size(), size_t(vf::vocab_size()));
    std::filesystem::remove_all(folder);
}

TEST(VoxtralRealtimeDump, AStreamKeepsItsEmbeddingsAndDumpsThemAtTheEnd) {
    const std::string folder = fixture::temp_folder("voxtral_realtime_stream_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", dumps);
    vf::Loaded loaded(vf::forced_description(vf::pad_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vf::begin_stream(loaded, 6, -1), AURALIS_STATUS_OK);
    ASSERT_EQ(vf::feed_in_pieces(loaded, vf::clip(32000), 4000), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::stream_finish(&loaded.session(), nullptr), AURALIS_STATUS_OK);
    const auralis::voxtral_realtime::StreamState& st = loaded.session().stream;
    const size_t values = size_t(st.embeddings_produced) * 16;
    EXPECT_EQ(st.embeddings.size(), values) << "nothing was dropped while dumping";
    EXPECT_EQ(fixture::read_floats(dumps + "/proj.out.f32").size(), values);
    for (const char* name : {"stream.logits_raw", "stream.logits_raw.gen8"}) {
        EXPECT_EQ(fixture::read_floats(dumps + "/" + name + ".f32").size(), size_t(vf::vocab_size())) << name;
    }
    std::filesystem::remove_all(folder);
}

TEST(VoxtralRealtimeDump, ABatchRunsClipByClipWhileDumping) {
    const std::string folder = fixture::temp_folder("voxtral_realtime_batch_dump");
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", folder);
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const std::vector<float> a = vf::clip(16000), b = vf::clip(24000);
    const float* clips[] = {a.data(), b.data()};
    const int32_t counts[] = {int32_t(a.size()), int32_t(b.size())};
    ASSERT_EQ(loaded.model().ops->run_batch(&loaded.session(), clips, counts, 2, nullptr), AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.session().batch_results.size(), 2u);
    for (const auralis_batch_result& r : loaded.session().batch_results) EXPECT_EQ(r.text, "hi");
    EXPECT_EQ(loaded.session().batch_kv.cache.k, nullptr) << "no batched cache: the clips ran one by one";
    std::filesystem::remove_all(folder);
}

}  // namespace
