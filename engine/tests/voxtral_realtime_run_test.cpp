// Voxtral Realtime offline runs through the public API on the CPU: the
// forced transcript, greedy and speculative decoding giving one token list
// (also on random weights), the padding of the shortest clip, the two
// length refusals, a second shorter run on the same session, an abort
// during decoding, and the small pieces of the run (draft count, padding,
// prompt, cache rows, text).
#include "arch/voxtral_realtime/voxtral_realtime_run.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "voxtral_realtime_loaded.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

TEST(VoxtralRealtimeRun, TheForcedModelSaysHi) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(vf::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "hi");
    const vr::Session& s = loaded.session();
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "hi");
    EXPECT_EQ(s.segments[0].start_ms, 0);
    EXPECT_EQ(s.segments[0].end_ms, 1000);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_EQ(s.raw_text, " hi");
    EXPECT_EQ(s.ada.delay, vr::kOfflineDelay);
}

TEST(VoxtralRealtimeRun, EveryDraftCountGivesTheGreedyTokens) {
    vf::Geometry quantized = vf::quick_front_end();
    quantized.hidden_act = "swish";
    quantized.matrix_type = GGML_TYPE_Q8_0;
    quantized.kernel_type = GGML_TYPE_F16;
    const std::vector<std::pair<const char*, fixture::ModelSpec>> models{
        {"forced pads", vf::forced_description(vf::pad_chain(), vf::quick_front_end())},
        {"random", vf::model_description(vf::quick_front_end())},
        {"random Q8_0, F16 kernels", vf::model_description(quantized)},
    };
    for (const auto& [what, description] : models) {
        vf::Loaded loaded(description);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        const std::vector<float> samples = vf::clip(20000);
        ASSERT_EQ(loaded.model().ops->run(&loaded.session(), samples.data(), int32_t(samples.size()), nullptr),
                  AURALIS_STATUS_OK);
        const std::string absent = loaded.session().raw_text;
        EXPECT_FALSE(absent.empty());
        for (int32_t option : {0, -1, 1, 2, 5, 100}) {
            ASSERT_EQ(loaded.run(samples, option), AURALIS_STATUS_OK) << option;
            EXPECT_EQ(loaded.session().raw_text, absent) << "arch_option " << option << ", " << what;
        }
    }
}

TEST(VoxtralRealtimeRun, OneSampleIsPaddedToWholeTokensAndDecodes) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(vf::clip(1)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "hi");
    EXPECT_EQ(loaded.session().segments[0].end_ms, 0);
    // (32 + 1 + 41) tokens of 1280 samples: 592 frames of 160, 74 audio tokens.
    EXPECT_EQ(loaded.session().mel.size(), size_t(16 * 592));
    EXPECT_EQ(loaded.session().audio_rows.size(), size_t(16 * (74 + 1)));
}

TEST(VoxtralRealtimeRun, AFirstEndOfStreamLeavesAnEmptyText) {
    vf::Loaded loaded(vf::forced_description({{vf::pad_id(), vf::eos_id()}}));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(vf::clip(4000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "");
    EXPECT_EQ(loaded.session().raw_text, "<|im_end|>");
}

TEST(VoxtralRealtimeRun, ClipsBeyondThePositionCapOrTheEncoderAreRefused) {
    vf::Geometry capped = vf::quick_front_end();
    capped.positions = 100;
    vf::Loaded loaded(vf::forced_description(vf::hi_chain(), capped));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(vf::clip(20000)), AURALIS_STATUS_OK);
    {
        log_capture::LogCapture log;
        EXPECT_EQ(loaded.run(vf::clip(40 * 1280)), AURALIS_STATUS_INPUT_TOO_LONG);
        EXPECT_TRUE(log.has("voxtral_realtime run: clip needs 114 positions > model max 100")) << log.all();
    }
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(vf::clip(size_t(16384) * 2 * 160)), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has("encoder frames > 16384")) << log.all();
    EXPECT_TRUE(log.has("auralis_capabilities.max_audio_ms")) << log.all();
}

TEST(VoxtralRealtimeRun, AShorterSecondRunKeepsTheLargerCacheAndClearsIt) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain(), vf::quick_front_end()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(vf::clip(2100 * 1280)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().kv.n_ctx, 4096);
    ASSERT_EQ(loaded.run(vf::clip(8000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().kv.n_ctx, 4096);
    EXPECT_EQ(loaded.text(), "hi");
}

bool abort_on_second_question(void* user) {
    int& asked = *static_cast<int*>(user);
    return ++asked >= 2;
}

TEST(VoxtralRealtimeRun, AnAbortDuringDecodingStoresNothing) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    for (int32_t option : {0, 1}) {
        int asked = 0;
        loaded.session().abort_cb = abort_on_second_question;
        loaded.session().abort_user_data = &asked;
        EXPECT_EQ(loaded.run(vf::clip(8000), option), AURALIS_STATUS_ABORTED) << option;
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(loaded.session().kv.n_used, 63) << "the prefill ran";
        EXPECT_FALSE(loaded.session().valid);
        EXPECT_TRUE(loaded.session().segments.empty());
    }
}

TEST(VoxtralRealtimeRunPieces, DraftCountOfTheRunParameters) {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    EXPECT_EQ(vr::draft_count(nullptr), 1);
    struct Case {
        int32_t option, want;
    };
    for (const Case& c : std::vector<Case>{{-1, 1}, {-7, 1}, {0, 0}, {1, 1}, {8, 8}, {9, 8}, {100, 8}}) {
        rp.arch_option = c.option;
        EXPECT_EQ(vr::draft_count(&rp), c.want) << c.option;
    }
    rp.arch_option = 0;
    rp.struct_size = 64;
    EXPECT_EQ(vr::draft_count(&rp), 1);
}

TEST(VoxtralRealtimeRunPieces, PaddingPromptCacheRowsAndText) {
    const std::vector<float> one{0.5f};
    const std::vector<float> padded = vr::padded_signal(one.data(), 1, 1280, 30);
    EXPECT_EQ(padded.size(), size_t((32 + 1 + 41) * 1280));
    EXPECT_EQ(padded[32 * 1280], 0.5f);
    EXPECT_EQ(vr::padded_signal(one.data(), 1, 1280, 6).size(), size_t((32 + 1 + 17) * 1280));
    const std::vector<float> two_tokens(2560, 1.0f);
    EXPECT_EQ(vr::padded_signal(two_tokens.data(), 2560, 1280, 30).size(), size_t((32 + 2 + 41) * 1280));
    struct Rows {
        int32_t need, want;
    };
    for (const Rows& r : std::vector<Rows>{{1, 2048}, {2048, 2048}, {2049, 4096}, {9000, 16384}}) {
        EXPECT_EQ(vr::decoder_cache_rows(r.need), r.want) << r.need;
    }
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const std::vector<int32_t> prompt = vr::pad_prompt(loaded.model(), 30);
    ASSERT_EQ(prompt.size(), 63u);
    EXPECT_EQ(prompt[0], vf::bos_id());
    EXPECT_EQ(prompt[62], vf::pad_id());
    const int32_t space = vf::id_of(fixture::byte_symbol(' '));
    EXPECT_EQ(vr::tokens_to_text(loaded.model(), {vf::pad_id(), space, vf::hi_id(), vf::bos_id(), space, vf::eos_id()}),
              "hi");
    EXPECT_EQ(vr::tokens_to_text(loaded.model(), {space, vf::pad_id()}), "");
}

}  // namespace
