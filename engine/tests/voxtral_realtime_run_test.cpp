// Voxtral Realtime offline runs through the public API on the CPU: the
// forced transcript, greedy and speculative decoding giving one token list
// (also on random weights), the padding of the shortest clip, clips past the
// whole-clip encoder on both attention paths, the decoder's position cap as
// the only bound on a clip's length, a second shorter run on the same
// session, an abort during decoding, and the small pieces of the run (draft
// count, padding, prompt, cache rows, text).
#include "arch/voxtral_realtime/voxtral_realtime_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "log_capture.h"
#include "voxtral_realtime_loaded.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

// The two strings differ on purpose: raw_text keeps the space in front of the word, while text and
// the segment carry it trimmed. The segment covers the caller's 16000 samples at 16 per
// millisecond, so end_ms is 1000 and the padding around the clip does not show in it.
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

// Compares raw_text rather than the trimmed text, so a difference that trimming would hide still
// fails. The random models follow no forced chain, which makes them a harder check on the
// drafting.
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
        // Goes to the arch hook directly because loaded.run would fill in a parameter block.
        // draft_count turns null into one draft, so this reference is itself speculative, and
        // option 0 below is the greedy run that has to match it.
        ASSERT_EQ(loaded.model().ops->run(&loaded.session(), samples.data(), int32_t(samples.size()), nullptr),
                  AURALIS_STATUS_OK);
        const std::string absent = loaded.session().raw_text;
        EXPECT_FALSE(absent.empty());
        // 0 is greedy, -1 and 1 both mean one draft, and 100 is cut to 8. The runs share one
        // session, so state left over from an earlier one would show here as well.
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
    // One sample is 1/16 of a millisecond, which rounds down to 0.
    EXPECT_EQ(loaded.session().segments[0].end_ms, 0);
    // (32 + 1 + 41) tokens of 1280 samples: 592 frames of 160, 74 audio tokens.
    EXPECT_EQ(loaded.session().mel.size(), size_t(16 * 592));
    EXPECT_EQ(loaded.session().audio_rows.size(), size_t(16 * (74 + 1)));
}

// The chain leads from the pad straight to the end of stream, so the first decoded token ends the
// run. An empty transcript is still a success, and the ending token appears in raw_text only.
TEST(VoxtralRealtimeRun, AFirstEndOfStreamLeavesAnEmptyText) {
    vf::Loaded loaded(vf::forced_description({{vf::pad_id(), vf::eos_id()}}));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(vf::clip(4000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "");
    EXPECT_EQ(loaded.session().raw_text, "<|im_end|>");
}

TEST(VoxtralRealtimeRun, ClipsBeyondThePositionCapAreRefused) {
    vf::Geometry capped = vf::quick_front_end();
    capped.positions = 100;
    vf::Loaded loaded(vf::forced_description(vf::hi_chain(), capped));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // 20000 samples round up to 16 tokens, so 32 + 16 + 41 = 89 audio tokens need 90 of the 100
    // positions and the run passes. The 40-token clip below becomes 113 tokens and does not fit.
    ASSERT_EQ(loaded.run(vf::clip(20000)), AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(vf::clip(40 * 1280)), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(
        log.has("voxtral_realtime run: input too long — 113 audio tokens need 114 positions, past the model's "
                "100-token"))
        << log.all();
    EXPECT_TRUE(log.has("auralis_capabilities.max_audio_ms")) << log.all();
}

// AURALIS_NO_FLASH while the session is made, unless `flash`.
log_capture::ScopedEnv attention(bool flash) {
    // The caller must hold the returned guard in a named variable until the session is made, since
    // a discarded one would end its effect at once.
    return log_capture::ScopedEnv("AURALIS_NO_FLASH", flash ? std::nullopt : std::optional<std::string>("1"));
}

// Samples of a clip whose audio tokens, with the run's 73 tokens of padding,
// give the whole-clip encoder of `flash` one token more than it takes.
size_t past_whole_clip(bool flash) {
    // A token takes four encoder frames, and 73 is the 32 tokens in front plus the 41 behind.
    // Without flash the limit is 4096 frames: 4096 / 4 + 1 - 73 = 952 clip tokens, which the
    // padding brings to 1025 tokens, or 4100 frames.
    const int32_t tokens = vr::whole_clip_encoder_frames(flash) / 4 + 1 - 73;
    return size_t(tokens) * vf::kSamplesPerToken;
}

TEST(VoxtralRealtimeRun, ClipsPastTheWholeClipEncoderTranscribe) {
    vf::Geometry open = vf::quick_front_end();
    // With this many positions the decoder cap stays out of the way, and the clip's length tests
    // the encoder alone.
    open.positions = 8192;
    for (bool flash : {true, false}) {
        const log_capture::ScopedEnv env = attention(flash);
        vf::Loaded loaded(vf::forced_description(vf::hi_chain(), open));
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        // Checks the setup: were the variable not honoured, both rounds would take the same
        // attention path.
        ASSERT_EQ(loaded.session().flash_enc, flash);
        const size_t n = past_whole_clip(flash);
        log_capture::LogCapture log;
        ASSERT_EQ(loaded.run(vf::clip(n)), AURALIS_STATUS_OK) << "flash " << flash << ": " << log.all();
        EXPECT_EQ(loaded.text(), "hi") << flash;
        const size_t n_audio = 73 + n / vf::kSamplesPerToken;
        EXPECT_EQ(loaded.session().audio_rows.size(), 16 * (n_audio + 1)) << "every token, and the draft's zero row";
        EXPECT_EQ(loaded.session().segments.at(0).end_ms, int64_t(n / 16));
    }
}

TEST(VoxtralRealtimeRun, TheDecoderCapAloneBoundsTheClip) {
    vf::Geometry capped = vf::quick_front_end();
    capped.positions = 1100;
    vf::Geometry unchunked = vf::quick_front_end();
    unchunked.positions = 8192;
    unchunked.enc_window = 1100;  // beside a 512-position chunk it overflows the 1536-slot cache
    for (bool flash : {true, false}) {
        const log_capture::ScopedEnv env = attention(flash);
        vf::Loaded loaded(vf::forced_description(vf::hi_chain(), capped));
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        // Of the 1100 positions, 73 go to padding and one is needed beyond the audio tokens, which
        // leaves 1026 clip tokens: 1313280 samples, or exactly 82080 ms, so the conversion loses
        // nothing.
        const int64_t longest = loaded.model().caps.max_audio_ms * 16;
        ASSERT_EQ(longest, (1100 - 74) * vf::kSamplesPerToken);
        EXPECT_GT(size_t(longest), past_whole_clip(false));
        ASSERT_EQ(loaded.run(vf::clip(size_t(longest))), AURALIS_STATUS_OK) << "flash " << flash;
        EXPECT_EQ(loaded.text(), "hi");
        log_capture::LogCapture log;
        // One sample more starts a 1027th clip token, and 1027 + 73 = 1100 audio tokens no longer
        // leave room for the extra position.
        EXPECT_EQ(loaded.run(vf::clip(size_t(longest) + 1)), AURALIS_STATUS_INPUT_TOO_LONG) << "flash " << flash;
        EXPECT_TRUE(
            log.has("voxtral_realtime run: input too long — 1100 audio tokens need 1101 positions, past "
                    "the model's 1100-token"))
            << log.all();
    }
    const log_capture::ScopedEnv env = attention(false);
    vf::Loaded loaded(vf::forced_description(vf::hi_chain(), unchunked));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // 1100 + 512 = 1612 slots exceed 1536, so the whole-clip limit applies here. The advertised
    // length is one token below the first clip refused: 951 + 73 = 1024 tokens, exactly 4096
    // frames.
    EXPECT_EQ(loaded.model().caps.max_audio_ms * 16, int64_t(past_whole_clip(false)) - vf::kSamplesPerToken);
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(vf::clip(past_whole_clip(false))), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(
        log.has("voxtral_realtime run: input too long — 4100 encoder frames > 4096 the whole-clip encoder "
                "takes, and this model's encoder cannot go chunk by chunk"))
        << log.all();
    EXPECT_TRUE(log.has("auralis_capabilities.max_audio_ms")) << log.all();
}

TEST(VoxtralRealtimeRun, AShorterSecondRunKeepsTheLargerCacheAndClearsIt) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain(), vf::quick_front_end()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // 2100 + 73 = 2173 audio tokens need 2174 positions, which takes the cache from 2048 rows to
    // 4096. The second clip needs only 81, so an unchanged n_ctx shows that the cache is not
    // shrunk.
    ASSERT_EQ(loaded.run(vf::clip(2100 * 1280)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().kv.n_ctx, 4096);
    ASSERT_EQ(loaded.run(vf::clip(8000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().kv.n_ctx, 4096);
    EXPECT_EQ(loaded.text(), "hi");
}

// Lets the first question pass and stops at the second. The count travels through the user pointer
// because the callback is a plain function.
bool abort_on_second_question(void* user) {
    int& asked = *static_cast<int*>(user);
    return ++asked >= 2;
}

TEST(VoxtralRealtimeRun, AnAbortDuringDecodingStoresNothing) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // Option 0 decodes greedily and option 1 with a draft, so both ways of decoding have to ask.
    // The count starts afresh for each.
    for (int32_t option : {0, 1}) {
        int asked = 0;
        loaded.session().abort_cb = abort_on_second_question;
        loaded.session().abort_user_data = &asked;
        EXPECT_EQ(loaded.run(vf::clip(8000), option), AURALIS_STATUS_ABORTED) << option;
        EXPECT_EQ(asked, 2);
        // 63 is the begin token, 32 pads for the silence in front and 30 for the delay; no decoded
        // token has been added.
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
    // A block declared this short does not reach arch_option as far as draft_count is concerned:
    // the 0 stored there is ignored and the default of one draft returns.
    rp.struct_size = 64;
    EXPECT_EQ(vr::draft_count(&rp), 1);
}

TEST(VoxtralRealtimeRunPieces, PaddingPromptCacheRowsAndText) {
    const std::vector<float> one{0.5f};
    const std::vector<float> padded = vr::padded_signal(one.data(), 1, 1280, 30);
    EXPECT_EQ(padded.size(), size_t((32 + 1 + 41) * 1280));
    // The first clip sample comes right after the 32 silent tokens.
    EXPECT_EQ(padded[32 * 1280], 0.5f);
    EXPECT_EQ(vr::padded_signal(one.data(), 1, 1280, 6).size(), size_t((32 + 1 + 17) * 1280));
    const std::vector<float> two_tokens(2560, 1.0f);
    // A clip that already ends on a token boundary gets no extra token: 2560 samples stay 2.
    EXPECT_EQ(vr::padded_signal(two_tokens.data(), 2560, 1280, 30).size(), size_t((32 + 2 + 41) * 1280));
    struct Rows {
        int32_t need, want;
    };
    // Rows start at 2048 and double until they cover the need, so 9000 passes 4096 and 8192 and
    // lands on 16384.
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
    // Pad, begin and end tokens contribute no text, and the spaces left at both ends are trimmed.
    EXPECT_EQ(vr::tokens_to_text(loaded.model(), {vf::pad_id(), space, vf::hi_id(), vf::bos_id(), space, vf::eos_id()}),
              "hi");
    EXPECT_EQ(vr::tokens_to_text(loaded.model(), {space, vf::pad_id()}), "");
}

}  // namespace
