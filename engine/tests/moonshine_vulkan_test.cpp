// Moonshine on a graphics device (lavapipe): one clip decodes on the step
// graph built once per clip, and a batch decodes all clips together on the
// batched step graph over one batched cache. Both must give what the CPU's
// host-stepped road gives. A clip too long for the model leaves the batch
// from its count, before the encoder reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_batch.h"
#include "arch/moonshine/moonshine_decoder.h"
#include "arch/moonshine/moonshine_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "moonshine_fixture.h"

namespace {

namespace mf = moonshine_fixture;

// Compares transcripts of one model file across backends, and across serial and batched decoding.
// Each test writes a model into its own folder and opens it into one or two Loaded holders. It
// then runs clips singly through serial or together through moonshine_run_batch, whose outcomes
// appear in the session's batch_results and whose cache is kv. A holder owns its model and session
// and frees the session first, since it was made from the model. It must not be copied, and open
// should fill it only once because the pointers are overwritten.
struct Loaded {
    auralis_model* model = nullptr;
    auralis_session* session = nullptr;
    ~Loaded() {
        auralis_session_free(session);
        auralis_model_free(model);
    }
    auralis::MoonshineSession& moonshine() { return *static_cast<auralis::MoonshineSession*>(session); }
};

class MoonshineOnVulkan : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("moonshine_vulkan"); }
    // Runs after the test body has ended and its Loaded locals have freed their models, so no
    // model of the test is still open when the folder goes.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string write(const fixture::ModelSpec& description) {
        // The counter gives each model its own file, so a second write in a test does not replace
        // one already loaded.
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        description.write(path);
        return path;
    }
    // A failed ASSERT returns from open only; the calling test continues with whatever the holder
    // has by then.
    static void open(const std::string& path, int32_t backend, Loaded& out) {
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = backend;
        ASSERT_EQ(auralis_model_load_file(path.c_str(), &params, &out.model), AURALIS_STATUS_OK) << mf::kNoVulkan;
        const auralis_session_params session_params = mf::one_thread();
        ASSERT_EQ(auralis_session_init(out.model, &session_params, &out.session), AURALIS_STATUS_OK);
    }
    // Each clip through the public run, each run ended as an application
    // ends it: status and raw text.
    static std::vector<std::pair<int32_t, std::string>> serial(Loaded& loaded,
                                                               const std::vector<std::vector<float>>& clips) {
        std::vector<std::pair<int32_t, std::string>> out;
        for (const auto& clip : clips) {
            const auralis_status status = auralis_run(loaded.session, clip.data(), int32_t(clip.size()), nullptr);
            // The pair stores the text as its own string at once, before the next run replaces the
            // session's result.
            out.emplace_back(status, auralis_result_raw_text(loaded.session));
        }
        return out;
    }

    std::string folder_;
    int count_ = 0;
};

TEST_F(MoonshineOnVulkan, TheStepGraphRoadTranscribesAsTheCpuDoes) {
    mf::Geometry g;
    fixture::ModelSpec description = mf::model_description(g);
    // The chain makes the decoder answer 10, 11 and 12 and then end, whatever the clip holds.
    mf::force(description, g, mf::chain({10, 11, 12}));
    const std::string path = write(description);
    const std::vector<std::vector<float>> clips{mf::clip(4000), mf::clip(4000, 7)};
    Loaded gpu, cpu;
    open(path, AURALIS_BACKEND_VULKAN, gpu);
    open(path, AURALIS_BACKEND_CPU, cpu);
    EXPECT_NE(std::string(auralis_model_backend_name(gpu.model)).find("Vulkan"), std::string::npos);
    // Makes sure the comparison spans two different decode roads; if the device were stepped by
    // the host too, equal text would say little about the step graph.
    EXPECT_FALSE(auralis::moonshine_host_stepped(*static_cast<auralis::MoonshineModel*>(gpu.model)));
    const auto on_gpu = serial(gpu, clips);
    EXPECT_EQ(on_gpu, serial(cpu, clips));
    EXPECT_EQ(on_gpu[0], (std::pair<int32_t, std::string>{0, " w10 w11 w12"}));
    // Four positions are filled: the start token and the three words. The end token stops the loop
    // and is not fed back.
    EXPECT_EQ(gpu.moonshine().kv.n_past, 4);
    const ggml_backend_buffer_t cache = gpu.moonshine().kv.buffer;  // kept for an equal-length clip
    const auto again = serial(gpu, {clips[1]});
    // The same buffer handle shows that the cache was not allocated again for a clip of equal
    // length.
    EXPECT_EQ(gpu.moonshine().kv.buffer, cache);
    EXPECT_EQ(again[0], on_gpu[1]);
    // Through the public call, as an application runs it.
    ASSERT_EQ(auralis_run(gpu.session, clips[0].data(), int32_t(clips[0].size()), nullptr), AURALIS_STATUS_OK);
    // The raw text above begins with a space; the public text drops it.
    EXPECT_STREQ(auralis_result_text(gpu.session), "w10 w11 w12");
}

TEST_F(MoonshineOnVulkan, ABatchDecodesAsItsClipsDoOneByOne) {
    mf::Geometry g;
    g.positions = 40;  // random weights rarely meet eos: the cap bounds the decode
    const std::string path = write(mf::model_description(g));
    const std::vector<std::vector<float>> clips{mf::clip(6000), mf::clip(4000, 5), mf::clip(8000, 9)};
    Loaded gpu, cpu;
    open(path, AURALIS_BACKEND_VULKAN, gpu);
    open(path, AURALIS_BACKEND_CPU, cpu);
    const auto one_by_one = serial(cpu, clips);

    // The second entry has no samples. It fails with its own status while the call and the other
    // three entries succeed.
    const float* pcm[] = {clips[0].data(), nullptr, clips[1].data(), clips[2].data()};
    const int32_t counts[] = {6000, 0, 4000, 8000};
    log_capture::LogCapture log;
    ASSERT_EQ(auralis::moonshine_run_batch(gpu.session, pcm, counts, 4, nullptr), AURALIS_STATUS_OK);
    // This names the session's own vector, not a copy, so the second batch below changes what it
    // shows.
    const auto& results = gpu.session->batch_results;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
    // Maps a batch entry to its clip, since the empty entry shifts the later ones: entry 2 is clip
    // 1 and entry 3 is clip 2. Slot 1 is a filler that the loop skips.
    const size_t clip_of[] = {0, 0, 1, 2};
    for (size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].raw_text, one_by_one[clip_of[i]].second);
        EXPECT_TRUE(results[i].valid);
    }
    auto& kv = gpu.moonshine().kv;
    // The entry without samples still counts as a sequence of the cache.
    EXPECT_EQ(kv.n_seq, 4);
    // The length is rounded up from the positions: 40 gives 64 here, and 448 gives 512 in the test
    // of finished clips.
    EXPECT_EQ(kv.n_ctx, 64);  // the batched self length for 40 positions
    EXPECT_EQ(kv.T_enc, 61);  // the longest clip's frames

    const ggml_backend_buffer_t cache = kv.buffer;  // an equal batch reuses the cache
    ASSERT_EQ(auralis::moonshine_run_batch(gpu.session, pcm, counts, 4, nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(kv.buffer, cache);
    EXPECT_EQ(gpu.session->batch_results.size(), 4u);
    EXPECT_EQ(gpu.session->batch_results[0].raw_text, one_by_one[0].second);
}

TEST_F(MoonshineOnVulkan, ABatchReportsCappedAndFinishedClips) {
    mf::Geometry g;
    g.positions = 40;
    fixture::ModelSpec cycling = mf::model_description(g);
    // A cycle never reaches the end token, so both clips run until the 40 positions are used up.
    mf::force(cycling, g, mf::cycle({10, 11, 12}));
    Loaded gpu;
    open(write(cycling), AURALIS_BACKEND_VULKAN, gpu);
    const std::vector<float> a = mf::clip(4000), b = mf::clip(6000, 4);
    const float* pcm[] = {a.data(), b.data()};
    const int32_t counts[] = {4000, 6000};
    log_capture::LogCapture log;
    // Has to be set before the batch runs, as it turns on the timing lines counted below.
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    ASSERT_EQ(auralis::moonshine_run_batch(gpu.session, pcm, counts, 2, nullptr), AURALIS_STATUS_OK);
    // The batch call returns OK although every clip was cut short; the stop is reported per clip,
    // on the session and in one summary line.
    for (const auto& r : gpu.session->batch_results) EXPECT_EQ(r.status, AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(gpu.session->truncated);
    EXPECT_EQ(log.count("moonshine run_batch: 2 of 2 utterances truncated"), 1) << log.all();
    // The timing line's second line starts with the encoder time.
    EXPECT_EQ(log.count("moonshine run_batch: n=2 T_enc_max="), 1) << log.all();
    EXPECT_EQ(log.count("\n  enc="), 1) << log.all();

    mf::Geometry wide;
    // With 448 positions the two-word chain ends long before the cap, so neither clip may be
    // reported as truncated.
    wide.positions = 448;
    fixture::ModelSpec finishing = mf::model_description(wide);
    mf::force(finishing, wide, mf::chain({20, 21}));
    Loaded ends;
    open(write(finishing), AURALIS_BACKEND_VULKAN, ends);
    log_capture::LogCapture quiet;
    ASSERT_EQ(auralis::moonshine_run_batch(ends.session, pcm, counts, 2, nullptr), AURALIS_STATUS_OK);
    for (const auto& r : ends.session->batch_results) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OK);
        EXPECT_EQ(r.text, "w20 w21");
    }
    EXPECT_EQ(ends.moonshine().kv.n_ctx, 512);
    EXPECT_FALSE(quiet.has("truncated"));
}

TEST_F(MoonshineOnVulkan, ABatchRefusesAClipPastTheLimitFromItsCountAndDecodesTheOther) {
    mf::Geometry g;
    g.positions = 8;  // 2 s: the shortest clip past it is cheap to encode
    fixture::ModelSpec description = mf::model_description(g);
    mf::force(description, g, mf::chain({10, 11, 12}));
    Loaded gpu;
    open(write(description), AURALIS_BACKEND_VULKAN, gpu);
    // At 16 kHz the limit of 2 s is 32000 samples, so the second clip is one sample too long. That
    // is also why the message below shows 2.0 s on both sides: the excess is lost in rounding.
    const std::vector<std::vector<float>> clips{mf::clip(4000), mf::clip(32001, 3)};
    // The serial runs on the same session give the expected outcome for each clip before the batch
    // is tried.
    const auto alone = serial(gpu, clips);
    ASSERT_EQ(alone[1].first, AURALIS_STATUS_INPUT_TOO_LONG);

    const float* pcm[] = {clips[0].data(), clips[1].data()};
    const int32_t counts[] = {4000, 32001};
    log_capture::LogCapture log;
    // One refused clip does not fail the batch; its status is found only in its own result.
    ASSERT_EQ(auralis::moonshine_run_batch(gpu.session, pcm, counts, 2, nullptr), AURALIS_STATUS_OK);
    const auto& results = gpu.session->batch_results;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].status, AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_FALSE(results[1].valid);
    EXPECT_TRUE(log.has(auralis::kLogError,
                        "moonshine run_batch: utterance 1 too long — 2.0 s exceed the 2.0 s the model supports."))
        << log.all();
    EXPECT_EQ(results[0].status, alone[0].first);
    EXPECT_EQ(results[0].raw_text, alone[0].second);
    // The encoder never read the long clip: the batch's frames are the short
    // clip's.
    const auto& model = *static_cast<const auralis::MoonshineModel*>(gpu.model);
    // Had the long clip been part of the encoder's input, the cache would be sized for its frames
    // instead of those of 4000 samples.
    EXPECT_EQ(gpu.moonshine().kv.T_enc, auralis::moonshine_encoder_frames(model.hparams, 4000));
}

}  // namespace
