// A cache-aware stream with the debug dumps on: the attention then carries
// its context in the channel caches (no key and value caches), no chunk graph
// is kept, the chunks' tensors are written, and the stream still gives the
// offline encoder frames and transcript. A program of its own, because the
// dump folder is read once per process.
#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.h"
#include "parakeet_stream_support.h"

namespace {

using parakeet_stream_support::Loaded;

TEST(ParakeetStreamDumps, ChannelCachesGiveTheOfflineFrames) {
    const std::string folder = fixture::temp_folder("parakeet_stream_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH", "1");
    const std::string path = folder + "/m.gguf";
    parakeet_stream_support::equivalence_model().write(path);
    const std::vector<float> pcm = parakeet_stream_support::clip(1.5);
    Loaded offline, streaming;
    parakeet_stream_support::load(offline, path);
    parakeet_stream_support::load(streaming, path);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    ASSERT_EQ(auralis_run(offline.session, pcm.data(), int32_t(pcm.size()), &rp), AURALIS_STATUS_OK);
    const std::vector<float> reference = offline.parakeet().encoder_output;

    const auto s = parakeet_stream_support::stream(streaming, pcm, 1000);
    ASSERT_TRUE(s.frames_complete);
    ASSERT_EQ(s.frames.size(), reference.size());
    EXPECT_LE(parakeet_stream_support::worst_relative(s.frames, reference), 1e-4);
    std::vector<int32_t> ids;
    for (const auralis::DecodedToken& d : offline.parakeet().decoded) ids.push_back(d.id);
    EXPECT_EQ(s.ids, ids);
    EXPECT_FALSE(streaming.parakeet().stream.chunk_graph.cached);
    for (const char* name : {"stream.chunk.0.mel_in", "stream.chunk.1.cache_lc_in_0", "stream.chunk.1.cache_lt_out_1",
                             "stream.chunk.1.enc_out", "stream.chunk.2.channel_len"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
