// The debug dumps of a voice-activity stream: with AURALIS_DUMP_DIR set they
// are written when the next stream starts, with the whole stream's frame
// count first. A program of its own, because the dump folder is read once
// per process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad_session.h"
#include "log_capture.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"
#include "silero_vad_fixture.h"

namespace {

using silero_fixture::kTiny;

// One stream of 15 frames goes through the engine in two calls, a reset ends it, and the dump
// files are then checked for presence, size, shape and, for the probabilities, exact values. A
// second stream with dumping still on is compared with the double-precision reference built from
// the same weights. The order matters: the environment variable is set before the model is loaded,
// and the files are looked for only after the reset.
std::string text_of(const std::string& path) {
    const std::vector<uint8_t> bytes = fixture::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(SileroVadDumps, AStreamIsWrittenWhenTheNextStarts) {
    const std::string folder = fixture::temp_folder("silero_vad_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    // This has to come before anything that may read the dump folder: a first read without the
    // variable would hold for the rest of the process.
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    // The same weights go into the model file and into the reference further down, which is what
    // makes their results comparable.
    const silero_fixture::Weights weights = silero_fixture::random_weights(kTiny, 4);
    const std::string path = folder + "/vad.gguf";
    silero_fixture::gguf_spec(kTiny, weights).write(path);
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_OK);
    auralis_vad_session* session = nullptr;
    ASSERT_EQ(auralis::open_role_session(model, {.n_threads = 2}, &session), AURALIS_STATUS_OK);
    const auralis_vad_ops& ops = *model->ops->vad_ops;

    const size_t frames = 15;
    const std::vector<float> pcm = silero_fixture::test_pcm(frames * size_t(kTiny.frame));
    std::vector<float> probs(frames);
    // Ten frames and then five, so a leading 15 in the shapes shows that frames are gathered over
    // calls. The second call starts 10 * 32 = 320 samples into the input and writes from the
    // eleventh probability on.
    ASSERT_EQ(ops.process(session, pcm.data(), 10, probs.data()), AURALIS_STATUS_OK);
    ASSERT_EQ(ops.process(session, pcm.data() + 10 * size_t(kTiny.frame), 5, probs.data() + 10), AURALIS_STATUS_OK);
    EXPECT_FALSE(std::filesystem::exists(dumps + "/vad.probs.f32"));
    // The reset closes the stream, and this is the moment the files are written; the line above
    // checks that none was there while the stream was open.
    ops.reset_state(session);

    // The shapes follow from kTiny: (40 - 16) / 8 + 1 = 4 time steps of 16 / 2 + 1 = 9 magnitudes,
    // then 4, 2, 1 and 1 steps of 8 channels as the strides 1, 2, 2, 1 apply.
    const struct {
        const char* name;
        const char* shape;
        size_t values;
    } expected[] = {
        {"fe.stft_mag", "[15, 4, 9]", 15 * 4 * 9}, {"enc.0.out", "[15, 4, 8]", 15 * 4 * 8},
        {"enc.1.out", "[15, 2, 8]", 15 * 2 * 8},   {"enc.2.out", "[15, 1, 8]", 15 * 8},
        {"enc.3.out", "[15, 1, 8]", 15 * 8},       {"dec.lstm_h", "[15, 8]", 15 * 8},
        {"dec.lstm_c", "[15, 8]", 15 * 8},         {"vad.probs", "[15]", 15},
    };
    for (const auto& e : expected) {
        const std::string base = dumps + "/" + e.name;
        ASSERT_TRUE(std::filesystem::exists(base + ".f32")) << e.name;
        // Values are raw 4-byte floats: the magnitudes hold 15 * 4 * 9 = 540 values, or 2160
        // bytes.
        EXPECT_EQ(std::filesystem::file_size(base + ".f32"), e.values * 4) << e.name;
        EXPECT_NE(text_of(base + ".json").find(e.shape), std::string::npos) << text_of(base + ".json");
    }
    const std::vector<uint8_t> dumped = fixture::read_file(dumps + "/vad.probs.f32");
    std::vector<float> dumped_probs(frames);
    std::memcpy(dumped_probs.data(), dumped.data(), frames * sizeof(float));
    // Compared exactly, since the dump should hold the same floats that the caller received.
    EXPECT_EQ(dumped_probs, probs);

    // The dumps change nothing: the same frames give the same probabilities.
    std::vector<float> again(frames);
    // The reset above cleared the stream state, so this run and a new Reference both start from
    // zero. All 15 frames go in one call this time.
    ASSERT_EQ(ops.process(session, pcm.data(), int64_t(frames), again.data()), AURALIS_STATUS_OK);
    silero_fixture::Reference reference(kTiny, weights);
    const std::vector<double> want = reference.frames(pcm.data(), frames);
    // The engine computes in float and the reference in double, so a small tolerance replaces
    // exact equality.
    for (size_t f = 0; f < frames; ++f) EXPECT_NEAR(again[f], want[f], 1e-5) << f;

    auralis::free_role_session(session);
    auralis_model_free(model);
    std::filesystem::remove_all(folder);
}

}  // namespace
