// Diarizing clips with a tiny random Sortformer model through its role
// table: the parameter check of the SFDR extension, the output's frames,
// speakers and frame length, a clip long enough to compress the speaker
// cache, repeated calls, refused arguments and an abort before the features.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer_session.h"
#include "blocks/sortformer/sortformer_stream.h"
#include "role_session_fixture.h"
#include "runtime/compute_pass.h"
#include "sortformer_fixture.h"

namespace {

using auralis::DiarizeOutput;
using auralis::DiarizeParams;
using auralis::SortformerDiarizeExt;

// Shared by the calls that want the model's own streaming values; it is const, so no test can
// change it for another.
const DiarizeParams kNoExtension{};

// The tests share one model file on disk, but each loads it into a role of its own, so no session
// state passes between them.
class SortformerRun : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The folder must be set first, because the
    // model is written into it and path() is built from it.
    static void SetUpTestSuite() {
        folder_ = fixture::temp_folder("sortformer_run");
        sortformer_fixture::make_model().write(folder_ + "/tiny.gguf");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
    static std::string path() { return folder_ + "/tiny.gguf"; }
    // The sample count is cut to a whole number: 0.5 s gives 8000 samples, the count used by the
    // refusal rows, and 3 s gives 48000.
    static std::vector<float> clip(double seconds) {
        return fixture::fill_values(fixture::Fill::random(11, 0.3f), size_t(seconds * 16000));
    }

    // Being inline, the static member needs no separate definition outside the class.
    static inline std::string folder_;
};

TEST_F(SortformerRun, ChecksTheExtension) {
    // Sets the size and tag by hand in place of the type's defaults, so that a row can claim a
    // size or tag that doesn't match the struct.
    auto ext = [](uint64_t size, uint32_t tag, uint32_t preset) {
        SortformerDiarizeExt e;
        e.struct_size = size;
        e.tag = tag;
        e.latency_preset = preset;
        return e;
    };
    // The accepted size is 24, and a wrong size has a status of its own, apart from a wrong tag or
    // preset. Presets 0 to 3 pass. Preset 4 is refused here, whereas sortformer_stream_config()
    // given a 4 falls back to the model's values.
    const struct {
        const char* what;
        SortformerDiarizeExt ext;
        auralis_status status;
    } rows[] = {
        {"model values", ext(24, AURALIS_TAG_SFDR, 0), AURALIS_STATUS_OK},
        {"low latency", ext(24, AURALIS_TAG_SFDR, 3), AURALIS_STATUS_OK},
        {"preset 4", ext(24, AURALIS_TAG_SFDR, 4), AURALIS_STATUS_INVALID_ARGUMENT},
        {"size 16", ext(16, AURALIS_TAG_SFDR, 0), AURALIS_STATUS_BAD_STRUCT_SIZE},
        {"size 8", ext(8, AURALIS_TAG_SFDR, 0), AURALIS_STATUS_BAD_STRUCT_SIZE},
        {"another tag", ext(24, AURALIS_TAG_PKST, 0), AURALIS_STATUS_INVALID_ARGUMENT},
    };
    for (const auto& r : rows) {
        DiarizeParams params;
        // Points into the table, which outlives the call.
        params.extension = &r.ext;
        EXPECT_EQ(auralis::sortformer_check_params(&params), r.status) << r.what;
    }
    DiarizeParams none;
    // Parameters without an extension are valid; absent parameters are not.
    EXPECT_EQ(auralis::sortformer_check_params(&none), AURALIS_STATUS_OK);
    EXPECT_EQ(auralis::sortformer_check_params(nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST_F(SortformerRun, DiarizesAClipThatCompressesTheCache) {
    role_fixture::LoadedRole<auralis_diarize_session> role(path(), AURALIS_BACKEND_CPU);
    ASSERT_TRUE(role.ready());
    const auralis_diarize_ops& ops = *role.model->ops->diarize_ops;
    ASSERT_EQ(ops.check_params(&kNoExtension), AURALIS_STATUS_OK);
    const std::vector<float> pcm = clip(3.0);
    DiarizeOutput out;
    ASSERT_EQ(ops.diarize(role.session, pcm.data(), int32_t(pcm.size()), &kNoExtension, &out), AURALIS_STATUS_OK);
    const auto& session = *static_cast<auralis::SortformerSession*>(role.session);
    // 160 samples per feature frame, so 48000 samples give exactly 300 frames.
    const int32_t mel_frames = 300;  // ceil(48000 / 160)
    EXPECT_EQ(session.features.size(), size_t(16 * mel_frames));
    // Eight feature frames make one output frame, and 300 / 8 is 37.5. Both 37 and 38 are
    // accepted, so the test doesn't depend on how the last partial frame is rounded.
    EXPECT_LE(out.n_frames, (mel_frames + 7) / 8);
    EXPECT_GE(out.n_frames, mel_frames / 8);
    EXPECT_EQ(out.n_speakers, 4);
    // 8 frames of 160 samples are 1280 samples, which last 80 ms at 16000 Hz.
    EXPECT_DOUBLE_EQ(out.frame_ms, 80.0);
    // One row of 4 speaker probabilities for each frame.
    ASSERT_EQ(out.probs.size(), size_t(out.n_frames) * 4);
    for (float p : out.probs) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    // The stream state stays in the session after the call, which is what lets the test look at
    // it.
    EXPECT_GT(session.stream.compress_count, 0) << "a 3 s clip overfills the cache of 8 frames";
    EXPECT_EQ(session.stream.spkcache_frames, 8);
    EXPECT_GT(session.encode_us, 0);

    // The same session runs the same clip again. The full cache left by the first call must not
    // leak into the second, or the probabilities would differ.
    DiarizeOutput again;
    ASSERT_EQ(ops.diarize(role.session, pcm.data(), int32_t(pcm.size()), &kNoExtension, &again), AURALIS_STATUS_OK);
    EXPECT_EQ(again.probs, out.probs) << "calls are independent";

    SortformerDiarizeExt low;
    // Just the preset is changed; size and tag keep the defaults of the type.
    low.latency_preset = auralis::kSortformerPresetLowLatency;
    DiarizeParams with_preset;
    with_preset.extension = &low;
    DiarizeOutput low_out;
    ASSERT_EQ(ops.diarize(role.session, pcm.data(), int32_t(pcm.size()), &with_preset, &low_out), AURALIS_STATUS_OK);
    // A preset changes how the clip is cut into chunks, not how many frames come out.
    EXPECT_EQ(low_out.n_frames, out.n_frames);
}

TEST_F(SortformerRun, RefusesMissingArgumentsAndLeavesTheOutput) {
    role_fixture::LoadedRole<auralis_diarize_session> role(path(), AURALIS_BACKEND_CPU);
    ASSERT_TRUE(role.ready());
    const std::vector<float> pcm = clip(0.5);
    DiarizeParams params;
    DiarizeOutput out;
    // A marker that no refused call may overwrite; the default of 0 couldn't show whether the
    // output had been touched.
    out.n_frames = 77;
    // A session that was never attached to a model. The role helper doesn't own it, so it is freed
    // by hand at the end.
    auralis_diarize_session* detached = auralis::sortformer_create_session();
    const struct {
        const char* what;
        auralis_diarize_session* session;
        const float* pcm;
        int32_t n;
        const DiarizeParams* params;
        DiarizeOutput* out;
    } rows[] = {
        {"no model", detached, pcm.data(), 8000, &params, &out},
        {"no samples", role.session, nullptr, 8000, &params, &out},
        {"zero samples", role.session, pcm.data(), 0, &params, &out},
        {"negative count", role.session, pcm.data(), -5, &params, &out},
        {"no parameters", role.session, pcm.data(), 8000, nullptr, &out},
        {"no output", role.session, pcm.data(), 8000, &params, nullptr},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(auralis::sortformer_diarize(r.session, r.pcm, r.n, r.params, r.out), AURALIS_STATUS_INVALID_ARGUMENT)
            << r.what;
    }
    EXPECT_EQ(out.n_frames, 77);
    auralis::free_role_session(detached);
}

TEST_F(SortformerRun, AbortStopsBeforeTheFeatures) {
    role_fixture::LoadedRole<auralis_diarize_session> role(path(), AURALIS_BACKEND_CPU);
    ASSERT_TRUE(role.ready());
    // Asks to stop at the first time it is polled. The lambda captures nothing, so it converts to
    // a plain function pointer.
    role.session->abort_cb = [](void*) { return true; };
    const std::vector<float> pcm = clip(0.5);
    DiarizeOutput out;
    EXPECT_EQ(auralis::sortformer_diarize(role.session, pcm.data(), int32_t(pcm.size()), &kNoExtension, &out),
              AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(role.session->aborted);
    // The session is new, so empty features mean that the call stopped before computing them, not
    // that they were cleared from an earlier run.
    EXPECT_TRUE(static_cast<auralis::SortformerSession*>(role.session)->features.empty());
    EXPECT_EQ(out.n_frames, 0);
}

TEST_F(SortformerRun, StreamsNoFramesAndRefusesAlignedModeWithContext) {
    role_fixture::LoadedRole<auralis_diarize_session> role(path(), AURALIS_BACKEND_CPU);
    ASSERT_TRUE(role.ready());
    const auto& model = *static_cast<const auralis::SortformerModel*>(role.model);
    const auralis::SortformerNet& net = model.net;
    // This test calls the stream directly and not through diarize(), so it has to create the
    // scheduler that infer passes on below.
    ASSERT_EQ(auralis::session_scheduler(role.session, model.devices.backends, 8192, "test"), AURALIS_STATUS_OK);
    auralis::SortformerStreamState state;
    auralis::SortformerStreamConfig config = auralis::sortformer_stream_config(net.hparams, 0);
    const std::vector<float> features(16 * 40, 0.1f);
    // Captures by reference, so the later changes to config take effect in the next call and all
    // calls share one state.
    auto infer = [&](int32_t frames, const float* data) {
        return auralis::sortformer_stream_infer(&state, net.hparams, net.encoder_hparams, net.encoder, net.head, "CPU",
                                                role.session->sched, 1, config, data, 16, frames, role.session);
    };
    // No frames is a valid, empty stream, while frames without data are an error.
    EXPECT_EQ(infer(0, features.data()), AURALIS_STATUS_OK);
    EXPECT_EQ(state.out_frames, 0);
    EXPECT_EQ(infer(40, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // A nonzero first chunk length switches to the aligned mode, which takes no context on either
    // side. The config still has a left context of 1, so the call is refused until both contexts
    // are 0.
    config.first_chunk_frames = 17;
    EXPECT_EQ(infer(40, features.data()), AURALIS_STATUS_INVALID_ARGUMENT) << "aligned mode with left context 1";
    config.left_context = 0;
    config.right_context = 0;
    EXPECT_EQ(infer(40, features.data()), AURALIS_STATUS_OK);
    EXPECT_GT(state.out_frames, 0);
    // Freed by hand while the role, and with it the scheduler, is still alive.
    auralis::sortformer_stream_state_free(&state);
}

}  // namespace
