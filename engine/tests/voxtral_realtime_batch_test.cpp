// The Voxtral Realtime batched run on the CPU: each clip's result equals its
// own run, whatever clips stand beside it; missing, too short and too long
// clips keep their status; the sequential roads; the batched cache kept for
// the same batch size; an abort; and the batched builders' refusals.
#include "arch/voxtral_realtime/voxtral_realtime_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "runtime/run_path.h"
#include "voxtral_realtime_loaded.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

// One clip's result as its own run leaves it.
struct Single {
    auralis_status status = AURALIS_STATUS_OK;
    std::string text;
    std::string raw;
    int64_t end_ms = -1;
};

Single single_run(vf::Loaded& loaded, const std::vector<float>& clip) {
    Single s;
    s.status = clip.empty() ? AURALIS_STATUS_INVALID_ARGUMENT : loaded.run(clip);
    if (s.status != AURALIS_STATUS_OK) return s;
    s.text = loaded.text();
    s.raw = loaded.session().raw_text;
    s.end_ms = loaded.session().segments.at(0).end_ms;
    return s;
}

// The clips through the runtime's batch road; its status.
auralis_status batch(vf::Loaded& loaded, const std::vector<std::vector<float>>& clips) {
    std::vector<const float*> pointers;
    std::vector<int32_t> counts;
    for (const std::vector<float>& c : clips) {
        pointers.push_back(c.empty() ? nullptr : c.data());
        counts.push_back(int32_t(c.size()));
    }
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    return auralis::run_batch_core(&loaded.session(), pointers.data(), counts.data(), int32_t(clips.size()), &rp);
}

void expect_batch_equals_singles(vf::Loaded& loaded, const std::vector<std::vector<float>>& clips,
                                 const std::vector<Single>& want, const std::string& what) {
    const std::vector<auralis_batch_result>& got = loaded.session().batch_results;
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].status, want[i].status) << what << ", clip " << i;
        EXPECT_EQ(got[i].text, want[i].text) << what << ", clip " << i;
        EXPECT_EQ(got[i].raw_text, want[i].raw) << what << ", clip " << i;
        if (want[i].status != AURALIS_STATUS_OK) continue;
        ASSERT_EQ(got[i].segments.size(), 1u) << what;
        EXPECT_EQ(got[i].segments[0].end_ms, want[i].end_ms) << what << ", clip " << i;
        EXPECT_EQ(got[i].segments[0].text, want[i].text) << what << ", clip " << i;
    }
    (void)clips;
}

std::vector<float> tone_clip(double seconds, double hz) {
    std::vector<float> s(size_t(seconds * 16000.0));
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * float(std::sin(2.0 * M_PI * hz * double(i) / 16000.0));
    return s;
}

TEST(VoxtralRealtimeBatch, EveryClipGetsTheResultOfItsOwnRun) {
    const std::vector<std::vector<float>> clips{tone_clip(1, 300), {}, tone_clip(4, 700), tone_clip(9, 1100)};
    const std::vector<std::pair<const char*, fixture::ModelSpec>> models{
        {"random", vf::model_description()},
        {"forced pads", vf::forced_description(vf::pad_chain())},
        {"forced hi", vf::forced_description(vf::hi_chain())},
    };
    for (const auto& [what, description] : models) {
        vf::Loaded loaded(description);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        std::vector<Single> want;
        for (const std::vector<float>& c : clips) want.push_back(single_run(loaded, c));
        ASSERT_EQ(batch(loaded, clips), AURALIS_STATUS_OK) << what;
        expect_batch_equals_singles(loaded, clips, want, what);
        const std::vector<auralis_batch_result>& got = loaded.session().batch_results;
        EXPECT_EQ(got[0].decode_us, got[2].decode_us) << "the batch's times shared evenly";
        EXPECT_EQ(got[1].decode_us, 0);
    }
}

TEST(VoxtralRealtimeBatch, ABatchWithoutAnyClipGivesEveryClipItsStatus) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(batch(loaded, {{}, {}, {}}), AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.session().batch_results.size(), 3u);
    for (const auralis_batch_result& r : loaded.session().batch_results) {
        EXPECT_EQ(r.status, AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(r.text.empty());
    }
}

TEST(VoxtralRealtimeBatch, ClipsPastTheLimitsGetSeventeenBesideDecodedOnes) {
    vf::Geometry capped;
    capped.positions = 100;
    vf::Loaded loaded(vf::forced_description(vf::hi_chain(), capped));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    {
        log_capture::LogCapture log;
        ASSERT_EQ(batch(loaded, {tone_clip(1, 300), tone_clip(3, 500)}), AURALIS_STATUS_OK);
        const std::vector<auralis_batch_result>& got = loaded.session().batch_results;
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].status, AURALIS_STATUS_OK);
        EXPECT_EQ(got[0].text, "hi");
        EXPECT_EQ(got[1].status, AURALIS_STATUS_INPUT_TOO_LONG);
        EXPECT_TRUE(log.has("utterance 1 input too long — 111 audio tokens exceed the model's 100-token")) << log.all();
    }
    vf::Loaded open(vf::forced_description(vf::hi_chain()));
    log_capture::LogCapture log;
    ASSERT_EQ(batch(open, {tone_clip(1, 300), vf::clip(size_t(16384) * 2 * 160)}), AURALIS_STATUS_OK);
    EXPECT_EQ(open.session().batch_results[0].text, "hi");
    EXPECT_EQ(open.session().batch_results[1].status, AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has("utterance 1 gives")) << log.all();
}

TEST(VoxtralRealtimeBatch, TheSequentialRoadsGiveTheSingleRuns) {
    const std::vector<std::vector<float>> two{tone_clip(1, 300), tone_clip(2, 900)};
    struct Case {
        const char* what;
        std::vector<std::vector<float>> clips;
        bool flash;
    };
    const Case cases[] = {{"one clip", {tone_clip(2, 400)}, true}, {"no decoder flash", two, false}};
    for (const Case& c : cases) {
        vf::Loaded loaded(vf::model_description());
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        loaded.session().flash_dec = c.flash;
        std::vector<Single> want;
        for (const std::vector<float>& clip : c.clips) want.push_back(single_run(loaded, clip));
        ASSERT_EQ(batch(loaded, c.clips), AURALIS_STATUS_OK) << c.what;
        expect_batch_equals_singles(loaded, c.clips, want, c.what);
        EXPECT_EQ(loaded.session().batch_kv.cache.k, nullptr) << c.what << ": no batched cache";
    }
}

TEST(VoxtralRealtimeBatch, TheBatchedCacheIsKeptForTheSameBatchSize) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    const std::vector<float> a = tone_clip(1, 300), b = tone_clip(2, 500);
    ASSERT_EQ(batch(loaded, {a, b}), AURALIS_STATUS_OK);
    ASSERT_EQ(batch(loaded, {b, a}), AURALIS_STATUS_OK);
    EXPECT_EQ(log.count("batched KV cache made for 2 sequences of 1024 positions"), 1u) << log.all();
    ASSERT_EQ(batch(loaded, {a, b, a}), AURALIS_STATUS_OK);
    EXPECT_EQ(log.count("batched KV cache made for 3 sequences"), 1u) << log.all();
    EXPECT_EQ(loaded.session().batch_results.size(), 3u);
    ASSERT_EQ(batch(loaded, {a, b}), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().batch_results.size(), 2u) << "a second call's results replace the first's";
}

bool abort_on_fourth(void* user) { return ++*static_cast<int*>(user) >= 4; }

TEST(VoxtralRealtimeBatch, AnAbortAtAStepStoresNoResults) {
    vf::Loaded loaded(vf::forced_description(vf::pad_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    int asked = 0;
    loaded.session().abort_cb = abort_on_fourth;
    loaded.session().abort_user_data = &asked;
    EXPECT_EQ(batch(loaded, {tone_clip(1, 300), tone_clip(2, 500)}), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(loaded.session().aborted);
    EXPECT_TRUE(loaded.session().batch_results.empty());
}

TEST(VoxtralRealtimeBatch, TheBatchedBuildersRefuseWhatTheyCannotBuild) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ggml_init_params params{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const vr::Model& m = loaded.model();
    {
        log_capture::LogCapture log;
        EXPECT_EQ(vr::encoder_graph_batched(ctx, m.weights, m.hparams, 5, 2, true).graph, nullptr);
        EXPECT_TRUE(log.has("T_enc=2 too small")) << log.all();
    }
    const vr::EncoderBatchedGraph kept = vr::encoder_graph_batched(ctx, m.weights, m.hparams, 2 * 15, 2, true);
    EXPECT_EQ(kept.T_enc, 15);
    EXPECT_EQ(kept.n_proj, 3) << "T_enc = 4k + 3 keeps 4k frames";
    ASSERT_EQ(batch(loaded, {tone_clip(1, 300), tone_clip(1, 500)}), AURALIS_STATUS_OK);
    const auralis::LmKvCache& two = loaded.session().batch_kv.cache;
    struct Case {
        const char* what;
        int32_t slots;
        int32_t n_batch;
        bool flash;
    };
    const Case cases[] = {
        {"no flash", 63, 2, false}, {"another batch size", 63, 3, true}, {"too few slots", 2048, 2, true}};
    for (const Case& c : cases) {
        log_capture::LogCapture log;
        EXPECT_EQ(vr::prefill_graph_batched(ctx, m.weights, m.hparams, two, nullptr, c.slots, c.n_batch, c.flash).graph,
                  nullptr)
            << c.what;
        EXPECT_EQ(vr::step_graph_batched(ctx, m.weights, m.hparams, two, nullptr, c.slots, c.n_batch, c.flash).graph,
                  nullptr)
            << c.what;
        EXPECT_TRUE(log.has("prefill(batched): invalid arg")) << c.what;
        EXPECT_TRUE(log.has("step(batched): invalid arg")) << c.what;
    }
    EXPECT_NE(vr::step_graph_batched(ctx, m.weights, m.hparams, two, nullptr, 63, 2, true).graph, nullptr);
    ggml_free(ctx);
}

}  // namespace
