// The VAD on the published Silero networks (versions 5 and 6), converted to
// GGUF and to the legacy file: every frame within 1e-4 of onnxruntime
// running the original, whether the audio comes whole or in calls of 1, 7,
// 256 or 300 frames; speech scores high and settled silence low.
//
// The networks and onnxruntime are installed into the cache folder by
// scripts/setup-deps; without them this test fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cache_folder.h"
#include "gguf_fixture.h"
#include "runtime/model.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"
#include "silero_from_onnx.h"
#include "test_audio.h"

namespace {

// Samples in a frame, 32 ms at 16 kHz. The network gives one probability for each frame, and the
// call sizes below count frames, not samples.
constexpr size_t kFrame = 512;

std::string realweights_folder() { return (fixture::cache_folder() / "realweights").string(); }

// The flags have one entry for each whole frame: 240000 samples give 468 frames, and the last 384
// samples belong to none. A frame can have neither flag, such as one early in a silence or in a
// pause within a sentence.
struct Clip {
    std::vector<float> pcm;
    std::vector<bool> speech;   // per frame: inside a spoken stretch
    std::vector<bool> settled;  // per frame: at least 0.3 s into a silence
};

// 15 s: spoken sentences between 1 s silences, over low noise.
Clip test_clip() {
    Clip clip;
    // One flag for each sample, kept in step with `clip.pcm` by adding to both in `append`.
    std::vector<bool> spoken;
    auto append = [&](const std::vector<float>& part, bool speech) {
        clip.pcm.insert(clip.pcm.end(), part.begin(), part.end());
        spoken.insert(spoken.end(), part.size(), speech);
    };
    const char* sentences[] = {"The quick brown fox jumps over the lazy dog.",
                               "Please type this sentence into the focused window.",
                               "Voice activity detection finds the speech in a recording."};
    for (int i = 0; clip.pcm.size() < 15 * 16000; i = (i + 1) % 3) {
        append(fixture::silence(1.0), false);
        append(fixture::speech(sentences[i]), true);
    }
    // The loop stops only after passing 15 s, so the last part may be cut short here; the flags
    // are cut to the same length.
    clip.pcm.resize(15 * 16000);
    spoken.resize(clip.pcm.size());
    const std::vector<float> noise = fixture::fill_values(fixture::Fill::random(77, 0.002f), clip.pcm.size());
    // The noise goes over everything, so the silences are not exact zeros.
    for (size_t i = 0; i < clip.pcm.size(); ++i) clip.pcm[i] += noise[i];

    const size_t frames = clip.pcm.size() / kFrame;
    size_t silent_run = 0;
    for (size_t f = 0; f < frames; ++f) {
        bool any = false, loud = false;
        double energy = 0;
        for (size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) {
            any = any || spoken[i];
            energy += double(clip.pcm[i]) * clip.pcm[i];
        }
        // A synthesised sentence has quiet stretches of its own. A frame counts as speech only if
        // it also has an RMS above 0.05, so those stretches are not expected to score high.
        loud = std::sqrt(energy / kFrame) > 0.05;
        // Counts samples since the last frame that touched a sentence. Nine silent frames are 4608
        // samples and ten are 5120, so the tenth is the first past the 4800 samples of 0.3 s. The
        // network carries state from frame to frame, and its output needs that time to fall after
        // speech.
        silent_run = any ? 0 : silent_run + kFrame;
        clip.speech.push_back(any && loud);
        clip.settled.push_back(silent_run >= size_t(0.3 * 16000));
    }
    return clip;
}

// Reads the file as raw 32-bit floats in the machine's byte order; bytes beyond a multiple of four
// are left out.
std::vector<float> read_floats(const std::string& path) {
    const std::vector<uint8_t> bytes = fixture::read_file(path);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Runs the original network in a Node script and exchanges data through two files in `folder`: the
// samples go in, one probability for each frame comes out. Both files are written anew for each
// version.
std::vector<float> reference(const std::string& onnx, const std::string& folder, const std::vector<float>& pcm) {
    const std::string in = folder + "/pcm.f32", out = folder + "/probs.f32";
    fixture::ByteWriter().f32_array(pcm).write(in);
    const std::string script = std::string(WORDWHIRL_REALWEIGHTS_DIR) + "/silero_reference.mjs";
    // NODE_PATH lets the script find its packages in the cache folder, as they are not installed
    // beside it. The quotes keep paths with spaces whole.
    const std::string command = "NODE_PATH='" + realweights_folder() + "/node_modules' node '" + script + "' '" + onnx +
                                "' '" + in + "' '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_floats(out);
}

// The engine's probabilities, the stream fed in calls of `call` frames.
std::vector<float> engine_probs(auralis_model* model, const std::vector<float>& pcm, size_t call) {
    auralis_vad_session* session = nullptr;
    EXPECT_EQ(auralis::open_role_session(model, {.n_threads = 2}, &session), AURALIS_STATUS_OK);
    const size_t frames = pcm.size() / kFrame;
    // -1 cannot be a probability, so a frame the engine did not write fails the comparison.
    std::vector<float> probs(frames, -1.0f);
    for (size_t off = 0; off < frames; off += call) {
        // The last call takes what is left: 468 frames in calls of 300 are one of 300 and one of
        // 168.
        const size_t n = std::min(call, frames - off);
        // The input moves on by samples and the output by frames, hence the factor on only one of
        // the two offsets.
        EXPECT_EQ(model->ops->vad_ops->process(session, pcm.data() + off * kFrame, int64_t(n), probs.data() + off),
                  AURALIS_STATUS_OK);
    }
    // The session belongs to the model and has to go before the caller frees the model.
    auralis::free_role_session(session);
    return probs;
}

struct Version {
    const char* file;
    silero_onnx::Release release;
};

TEST(SileroVadRealWeights, MatchesOnnxRuntimeOnBothVersionsAndFormats) {
    const std::string folder = fixture::temp_folder("silero_vad_realweights");
    const Clip clip = test_clip();
    const size_t frames = clip.pcm.size() / kFrame;
    const Version versions[] = {{"silero_vad_v5.onnx", {"silero-vad-v5", 5, 1, 2}},
                                {"silero_vad_v6.onnx", {"silero-vad-v6", 6, 2, 0}}};
    for (const Version& v : versions) {
        SCOPED_TRACE(v.file);
        const std::string onnx = realweights_folder() + "/vad-web/" + v.file;
        ASSERT_TRUE(std::filesystem::exists(onnx)) << onnx << " is missing: run scripts/setup-deps";
        const std::string gguf = folder + "/vad.gguf", legacy = folder + "/vad.bin";
        // One conversion writes both files, so the two formats hold the same network. The next
        // version overwrites them.
        silero_onnx::convert(onnx, v.release, gguf, legacy);
        // Computed once for each version; both formats and all call sizes are compared with the
        // same values.
        const std::vector<float> want = reference(onnx, folder, clip.pcm);
        ASSERT_EQ(want.size(), frames);
        size_t speech = 0, speech_high = 0;
        for (const std::string& path : {gguf, legacy}) {
            SCOPED_TRACE(path);
            auralis_model* model = nullptr;
            ASSERT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_OK);
            // The first size is the whole clip in one call. Each size opens a session of its own,
            // so no state is left over from the one before.
            for (size_t call : {frames, size_t(1), size_t(7), size_t(256), size_t(300)}) {
                const std::vector<float> got = engine_probs(model, clip.pcm, call);
                double worst = 0;
                for (size_t f = 0; f < frames; ++f) worst = std::max(worst, std::fabs(double(got[f]) - want[f]));
                EXPECT_LT(worst, 1e-4) << "calls of " << call << " frames";
            }
            auralis_model_free(model);
        }
        // These bounds are put on the reference and not on the engine, whose values were held
        // within 1e-4 of it above. They show that the clip really contains speech and silence the
        // network can tell apart.
        for (size_t f = 0; f < frames; ++f) {
            if (clip.settled[f]) {
                EXPECT_LT(want[f], 0.1f) << "silent frame " << f;
            }
            if (clip.speech[f]) {
                ++speech;
                speech_high += want[f] > 0.5f;
            }
        }
        // Makes sure that the share below is taken over a fair number of frames and never divides
        // by zero.
        ASSERT_GT(speech, 100u);
        EXPECT_GT(double(speech_high) / double(speech), 0.9) << speech_high << " of " << speech << " speech frames";
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
