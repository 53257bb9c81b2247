// The debug dumps of a diarization: the streamed probabilities of a clip
// shorter than one chunk equal those of the offline forward through the
// shared encoder graph; the offline forward runs only when asked and leaves
// the result as it was; the compression dumps appear only when asked.
// A program of its own, because the dump folder is read once per process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer_session.h"
#include "log_capture.h"
#include "role_session_fixture.h"
#include "sortformer_fixture.h"

namespace {

using auralis::DiarizeOutput;
using auralis::DiarizeParams;

// Runs diarizations of a random clip on the tiny model and reads the raw 32-bit float dumps back
// to compare them with the returned result. The suite shares one folder for the model and the
// dumps, while each test loads its own session and switches dumps on through environment
// variables. Files stay until the suite ends, so a check that a dump is absent must come before
// any run that writes that name.
std::vector<float> floats(const std::string& path) {
    const std::vector<uint8_t> bytes = fixture::read_file(path);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

class SortformerDumps : public ::testing::Test {
protected:
    // One dump folder for the process: it is read once.
    static void SetUpTestSuite() {
        folder_ = fixture::temp_folder("sortformer_dump");
        dumps_ = folder_ + "/dumps";
        std::filesystem::create_directories(dumps_);
        sortformer_fixture::make_model().write(folder_ + "/tiny.gguf");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
    // Tells only that the file exists, not which run wrote it.
    static bool dumped(const std::string& name) { return std::filesystem::exists(dumps_ + "/" + name + ".f32"); }

    static DiarizeOutput diarize(auralis_diarize_session* session, double seconds) {
        // The seed is fixed, so two calls with the same length get identical samples and their
        // results can be compared exactly.
        const std::vector<float> pcm = fixture::fill_values(fixture::Fill::random(4, 0.3f), size_t(seconds * 16000));
        DiarizeOutput out;
        const DiarizeParams params;
        // A fatal assertion needs a function returning void, so a failure is recorded here and the
        // caller goes on with whatever the output holds.
        EXPECT_EQ(auralis::sortformer_diarize(session, pcm.data(), int32_t(pcm.size()), &params, &out),
                  AURALIS_STATUS_OK);
        return out;
    }

    static inline std::string folder_, dumps_;
};

TEST_F(SortformerDumps, OfflineForwardEqualsTheStreamOfOneChunk) {
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps_);
    // The model's own chunk of 4 frames would split the 13 frames of this clip. With 64 they fit
    // in one chunk, which sees the whole clip as the offline forward does.
    log_capture::ScopedEnv chunk("AURALIS_SORTFORMER_STREAM_CHUNK_LEN", std::string("64"));
    role_fixture::LoadedRole<auralis_diarize_session> role(folder_ + "/tiny.gguf", AURALIS_BACKEND_CPU);
    ASSERT_TRUE(role.ready());
    const DiarizeOutput plain = diarize(role.session, 1.0);
    // One second is 16000 / 160 = 100 mel frames, and subsampling by 8 rounds 12.5 up to 13.
    ASSERT_EQ(plain.n_frames, 13) << "100 mel frames, one chunk";
    EXPECT_EQ(floats(dumps_ + "/diar.probs.f32"), plain.probs);
    EXPECT_FALSE(dumped("diar.preds_offline")) << "only with AURALIS_SORTFORMER_OFFLINE_DUMP";

    // Switched on after the plain run, so the same session and samples give both results.
    log_capture::ScopedEnv offline("AURALIS_SORTFORMER_OFFLINE_DUMP", std::string("1"));
    const DiarizeOutput with_offline = diarize(role.session, 1.0);
    EXPECT_EQ(with_offline.probs, plain.probs) << "the offline forward leaves the result unchanged";
    for (const char* name :
         {"enc.mel.in", "enc.fastconformer.out", "enc.encoder_proj.out", "enc.transformer.out", "diar.preds_offline"}) {
        EXPECT_TRUE(dumped(name)) << name;
    }
    const std::vector<float> offline_preds = floats(dumps_ + "/diar.preds_offline.f32");
    ASSERT_EQ(offline_preds.size(), plain.probs.size());
    // The two paths run separate computations, so they agree within a tolerance, not bit for bit.
    for (size_t i = 0; i < offline_preds.size(); ++i) EXPECT_NEAR(offline_preds[i], plain.probs[i], 1e-4) << i;
}

TEST_F(SortformerDumps, CompressionDumpsOnlyWhenAsked) {
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps_);
    role_fixture::LoadedRole<auralis_diarize_session> role(folder_ + "/tiny.gguf", AURALIS_BACKEND_CPU);
    ASSERT_TRUE(role.ready());
    // Three seconds give about 38 output frames, well past the cache of 8, the FIFO of 4 and the
    // chunk of 4.
    diarize(role.session, 3.0);
    // Shows that compression did happen; without this the missing dump below would prove nothing.
    EXPECT_GT(static_cast<auralis::SortformerSession*>(role.session)->stream.compress_count, 0);
    EXPECT_FALSE(dumped("compress.000.input_preds"));

    log_capture::ScopedEnv compress("AURALIS_SORTFORMER_COMPRESS_DUMP", std::string("1"));
    diarize(role.session, 3.0);
    // Number 000 is expected although this session compressed in the run before, so the count has
    // to start again with each clip.
    for (const char* name : {"compress.000.input_preds", "compress.000.frame_idx", "compress.000.is_disabled",
                             "compress.000.spkcache_preds"}) {
        EXPECT_TRUE(dumped(name)) << name;
    }
    const std::vector<float> disabled = floats(dumps_ + "/compress.000.is_disabled.f32");
    const std::vector<float> preds = floats(dumps_ + "/compress.000.spkcache_preds.f32");
    // One flag for each of the 8 cache slots, and 8 * 4 speakers = 32 probabilities.
    ASSERT_EQ(disabled.size(), 8u);
    ASSERT_EQ(preds.size(), 32u);
    EXPECT_EQ(floats(dumps_ + "/compress.000.input_preds.f32").size() % 4, 0u);
    for (size_t j = 0; j < 8; ++j) {
        ASSERT_TRUE(disabled[j] == 0.0f || disabled[j] == 1.0f);
        if (disabled[j] == 1.0f) {
            // Slot j owns four values in a row, so slot 2 covers 8 to 11; a disabled slot must
            // hold zeros there.
            EXPECT_EQ(std::vector<float>(preds.begin() + long(j * 4), preds.begin() + long(j * 4 + 4)),
                      std::vector<float>(4, 0.0f));
        }
    }
}

}  // namespace
