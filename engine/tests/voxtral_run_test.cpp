// Voxtral runs through auralis_run on the CPU with forced-output models:
// the transcription, translation and instruction prompts, clips of one and
// two windows, the budget and context stops, the repetition guard, an abort
// in the encoder loop, the chunked prefill, and a cache that grows while the
// decode runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "voxtral_fixture.h"
#include "voxtral_loaded.h"

namespace {

namespace vf = voxtral_fixture;
using auralis::voxtral::VoxtralSession;

using vf::run_params;
using vf::session_of;

TEST(VoxtralRun, PromptKindsGiveTheirForcedText) {
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    struct Case {
        const char* what;
        int32_t task;
        const char* target;
        const char* prompt;
        const char* language;
        const char* want;
    };
    // The audio is the same in each case, so it is the prompt that decides the answer: the
    // transcription prompts lead to "hi", translation and instruction to "salut".
    const std::vector<Case> cases{
        {"transcribe", AURALIS_TASK_TRANSCRIBE, nullptr, nullptr, nullptr, "hi"},
        {"transcribe with a language", AURALIS_TASK_TRANSCRIBE, nullptr, nullptr, "en", "hi"},
        {"translate to fr", AURALIS_TASK_TRANSLATE, "fr", nullptr, nullptr, "salut"},
        {"instruct with a prompt", AURALIS_TASK_INSTRUCT, nullptr, "Say hello", nullptr, "salut"},
    };
    for (const Case& c : cases) {
        // Fresh parameters for each case, so no language or prompt carries over from the one
        // before.
        auralis_run_params rp = run_params(c.task);
        rp.target_language = c.target;
        rp.prompt = c.prompt;
        rp.language = c.language;
        EXPECT_EQ(loaded.run(vf::clip(4000), rp), AURALIS_STATUS_OK) << c.what;
        EXPECT_EQ(loaded.text(), c.want) << c.what;
        // The raw text keeps the leading space of the first word, which the final text drops.
        EXPECT_EQ(loaded.raw_text(), std::string(" ") + c.want) << c.what;
    }
}

TEST(VoxtralRun, ClipsArePaddedToWholeWindows) {
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const size_t W = size_t(vf::Geometry{}.window_samples());
    struct Case {
        size_t samples;
        size_t windows;
    };
    // The edges of the rounding: one sample still fills a window, exactly W adds no second one,
    // and W + 1 does.
    for (const Case& c : std::vector<Case>{{1, 1}, {W, 1}, {W + 1, 2}, {3 * W, 3}}) {
        EXPECT_EQ(loaded.run(vf::clip(c.samples), run_params()), AURALIS_STATUS_OK) << c.samples;
        EXPECT_EQ(loaded.text(), "hi") << c.samples;
        // Each window gives 2 audio tokens of 16 values, so W + 1 samples give 2 * 2 * 16 = 64.
        EXPECT_EQ(session_of(loaded).audio_embeddings.size(), c.windows * 2 * 16) << c.samples;
    }
}

TEST(VoxtralRun, EndOfStreamFirstGivesAnEmptyText) {
    // The end of the stream is forced straight after the transcription token, before any word.
    vf::Loaded loaded(vf::forced_description({{vf::id_of("[TRANSCRIBE]"), vf::eos_id()}}));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.run(vf::clip(3000), run_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "");
    // An empty text is still a result, unlike the abort below, which leaves the session without
    // one.
    EXPECT_TRUE(session_of(loaded).valid);
}

TEST(VoxtralRun, TheRepetitionGuardStopsACycle) {
    vf::Loaded loaded(vf::forced_description(vf::cycling_chain()));
    log_capture::LogCapture log;
    // The guard reports its own status, yet the text up to the repeats stays readable.
    EXPECT_EQ(loaded.run(vf::clip(3000), run_params()), AURALIS_STATUS_OUTPUT_REPETITION);
    EXPECT_TRUE(log.has("voxtral run: output began repeating")) << log.all();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(loaded.text().rfind("hi salut", 0), 0u) << loaded.text();
    EXPECT_LT(loaded.text().size(), 100u) << "the repeats are dropped";
    EXPECT_TRUE(session_of(loaded).repetition);
}

TEST(VoxtralRun, AnAbortInTheEncoderLoopLeavesNoResult) {
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
    struct Counter {
        int asked = 0;
    } counter;
    VoxtralSession& session = session_of(loaded);
    session.abort_user_data = &counter;
    // A lambda without captures, as the callback is a plain function pointer; the count therefore
    // travels through the user data.
    session.abort_cb = [](void* data) { return ++static_cast<Counter*>(data)->asked == 3; };
    const size_t W = size_t(vf::Geometry{}.window_samples());
    // Two windows make the third question the one before the second window, so the abort falls
    // inside the loop with one window already encoded.
    EXPECT_EQ(loaded.run(vf::clip(2 * W), run_params()), AURALIS_STATUS_ABORTED);
    EXPECT_EQ(counter.asked, 3);  // the start, then each window
    EXPECT_TRUE(session.aborted);
    EXPECT_FALSE(session.valid);
    EXPECT_EQ(loaded.text(), "");
}

TEST(VoxtralRun, APromptWithoutRoomForTheReserveIsTooLong) {
    // One window: 2 audio tokens and 5 prompt tokens; 7 + 448 = 455.
    struct Case {
        int32_t n_ctx;
        auralis_status want;
    };
    // The two sides of the limit: a context of exactly 455 is enough and one token less is
    // refused.
    for (const Case& c : std::vector<Case>{{455, AURALIS_STATUS_OK}, {454, AURALIS_STATUS_INPUT_TOO_LONG}}) {
        vf::Loaded loaded(vf::forced_description(vf::greeting_chain()), AURALIS_BACKEND_CPU, c.n_ctx);
        log_capture::LogCapture log;
        EXPECT_EQ(loaded.run(vf::clip(100), run_params()), c.want) << c.n_ctx;
        if (c.want == AURALIS_STATUS_INPUT_TOO_LONG) {
            // The message has to name the tokens needed as well as the limit, so a caller can tell
            // how far over the input is.
            EXPECT_TRUE(
                log.has("voxtral run: input too long — 2 audio tokens + 5 prompt exceed the 454-token "
                        "context (need 455 incl. generation reserve)"))
                << log.all();
            EXPECT_EQ(loaded.text(), "");
        }
    }
}

TEST(VoxtralRun, AudioWithoutRoomForTheReserveIsRefusedBeforeItsFrontEnd) {
    // Two windows: 4 audio tokens; the shortest prompt adds 4, so 456 > 455.
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()), AURALIS_BACKEND_CPU, 455);
    log_capture::LogCapture log;
    // One sample past a full window is enough to be padded to a second one.
    EXPECT_EQ(loaded.run(vf::clip(size_t(vf::Geometry{}.window_samples()) + 1), run_params()),
              AURALIS_STATUS_INPUT_TOO_LONG);
    // The prompt counts as 4 here and not 5, because this early check uses the shortest possible
    // prompt: 4 + 4 + 448 = 456.
    EXPECT_TRUE(log.has("4 audio tokens + 4 prompt exceed the 455-token context (need 456")) << log.all();
    // An empty mel shows that the refusal came before the spectrogram was computed.
    EXPECT_TRUE(session_of(loaded).mel.empty());
}

TEST(VoxtralRun, PrefillOfOnePositionPerChunkGivesTheSameText) {
    // Set before the model is loaded and kept for the whole test, so both runs below prefill one
    // position at a time.
    log_capture::ScopedEnv chunk("AURALIS_PREFILL_CHUNK", "1");
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.run(vf::clip(6000), run_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "hi");
    // A second run on the same session with another prompt: its answer must not be disturbed by
    // what the first left in the cache.
    auralis_run_params rp = run_params(AURALIS_TASK_TRANSLATE);
    rp.target_language = "fr";
    EXPECT_EQ(loaded.run(vf::clip(6000), rp), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "salut");
}

TEST(VoxtralRun, ALongClipRemakesTheCacheAndPrefillsInChunks) {
    // Windows of 64 audio tokens, one per two mel frames: few windows and
    // little audio for a prompt past the first cache.
    vf::Geometry g;
    // Leaves the model room for a cache beyond the first 4096 positions.
    g.positions = 8192;
    g.positions_per_window = 64;
    g.downsample = 1;
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain(), g));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    VoxtralSession& session = session_of(loaded);
    // The premise of the test: with a larger first cache the 4101 positions would fit and nothing
    // would be remade.
    ASSERT_EQ(session.kv.n_ctx, 4096);
    // 32 windows: 2048 audio tokens, a prompt of 2053 (two prefill chunks)
    // and a budget of 2048, 4101 positions in all.
    ASSERT_EQ(g.tokens_per_window(), 64);
    EXPECT_EQ(loaded.run(vf::clip(32 * size_t(g.window_samples())), run_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "hi");
    // The run needs 5 positions more than the first cache had, and the new one has twice the size.
    // The session reference stays good because the cache is replaced inside the same session.
    EXPECT_EQ(session.kv.n_ctx, 8192);
}

}  // namespace
