// The Moonshine Streaming offline run: the greedy decode against scripted
// step outputs (end of stream, the generation budget, a repetition, abort),
// the result records, and whole runs of forced-output model files through
// the public API on the CPU: the text, the frame limit and abort.
#include "arch/moonshine_streaming/moonshine_streaming_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "moonshine_streaming_loaded.h"
#include "runtime/repetition_guard.h"

namespace {

namespace sf = moonshine_streaming_fixture;

// Exercises the decode at two depths. The greedy tests hand moonshine_streaming_greedy a Script in
// place of a model, then read the kept ids, the fed tokens and the session's flags. The result
// test passes ids and a hand-built vocabulary straight to the store function. The fixture tests at
// the end load a model file with forced outputs and go through auralis_run, so encoder, cache and
// decode work together. The hyperparameters built here serve the scripted tests alone: the start
// and end tokens and the position cap of 448.
auralis::MoonshineStreamingHparams loop_hparams() {
    auralis::MoonshineStreamingHparams hp;
    hp.eos_token_id = sf::kEos;
    hp.decoder_start_token_id = sf::kStart;
    hp.dec_max_position_embeddings = 448;
    return hp;
}

// A step that answers script[n_past] and records what it was fed.
struct Script {
    // Indexed by position: answers[0] replies to the start token, so a test needs one entry for
    // each step it expects.
    std::vector<int32_t> answers;
    std::vector<int32_t> fed;
    std::vector<bool> dumps;
    // The returned function holds a pointer to this Script, so the Script must stay in place until
    // the loop has returned.
    auralis::MoonshineStreamingStep step() {
        return [this](int32_t token, int32_t n_past, bool dump, const char*, int32_t& next) {
            // Positions must run 0, 1, 2 and so on without gap or repeat: n_past equals the number
            // of tokens fed before this step.
            EXPECT_EQ(n_past, int32_t(fed.size()));
            fed.push_back(token);
            dumps.push_back(dump);
            // at() throws past the end, so a loop that runs on after its expected stop fails the
            // test instead of reading stray memory.
            next = answers.at(size_t(n_past));
            return AURALIS_STATUS_OK;
        };
    }
};

TEST(MoonshineStreamingGreedy, StopsAtEndOfStreamTheBudgetOrARepetition) {
    struct Case {
        const char* what;
        int32_t budget;
        std::vector<int32_t> answers;
        // Ids left after the stop: end of stream is not kept, and a repeated block is kept once.
        size_t kept;
        auralis_status status;
        const char* line;
    };
    std::vector<int32_t> counting, cycling;
    // One answer more than the largest budget, 448.
    for (int32_t i = 0; i < 449; ++i) counting.push_back(1000 + i);  // never repeats
    // 127 answers are 42 whole cycles and one token. The budget of 200 lies beyond them, so the
    // guard has to stop the loop before the script runs out.
    for (int32_t i = 0; i < 127; ++i) cycling.push_back(std::vector<int32_t>{10, 11, 12}[size_t(i % 3)]);
    const std::vector<Case> cases = {
        {"eos first", 30, {sf::kEos}, 0, AURALIS_STATUS_OK, nullptr},
        {"eos later", 30, {5, 6, 7, sf::kEos}, 3, AURALIS_STATUS_OK, nullptr},
        {"the generation budget", 30, counting, 30, AURALIS_STATUS_OUTPUT_TRUNCATED,
         "moonshine run: output truncated at 30 tokens — decode reached the generation budget (30) before "
         "end-of-stream"},
        {"the position cap", 448, counting, 448, AURALIS_STATUS_OUTPUT_TRUNCATED,
         "decode reached the position cap (448)"},
        {"a 3-token cycle", 200, cycling, 3, AURALIS_STATUS_OUTPUT_REPETITION,
         "moonshine_streaming run: output began repeating a 3-token block; decode stopped with the repeats dropped "
         "(3 tokens kept)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int32_t>& answers = c.answers;
        // quiet changes only the level at which the stop is logged, debug instead of warning; ids
        // and status must come out the same.
        for (bool quiet : {false, true}) {
            auralis_session session;
            Script script{answers, {}, {}};
            std::vector<int32_t> ids;
            log_capture::LogCapture log;
            // The call itself returns OK for every stop in the table; the reason is left on the
            // session, where stop_status reads it.
            ASSERT_EQ(
                auralis::moonshine_streaming_greedy(session, loop_hparams(), c.budget, true, quiet, script.step(), ids),
                AURALIS_STATUS_OK);
            EXPECT_EQ(ids.size(), c.kept);
            EXPECT_EQ(auralis::stop_status(session), c.status);
            EXPECT_EQ(script.fed[0], sf::kStart);
            EXPECT_TRUE(script.dumps[0]);
            // Only the first step may ask for a dump. When end of stream comes first there is no
            // second step to look at.
            if (script.fed.size() > 1) {
                EXPECT_FALSE(script.dumps[1]);
            }
            if (c.line != nullptr) {
                EXPECT_TRUE(log.has(quiet ? auralis::kLogDebug : auralis::kLogWarning, c.line)) << log.all();
            }
        }
    }
}

TEST(MoonshineStreamingGreedy, TheBudgetStopDropsARepeatingTail) {
    auralis_session session;
    Script script;
    // The budget of 60 takes the ten distinct tokens 3 to 12 and then 20 fifty times. One copy of
    // the tail stays, so 11 ids are kept and 49 dropped.
    for (int32_t i = 0; i < 61; ++i) script.answers.push_back(i < 10 ? 3 + i : 20);  // one token 50 times
    std::vector<int32_t> ids;
    log_capture::LogCapture log;
    ASSERT_EQ(auralis::moonshine_streaming_greedy(session, loop_hparams(), 60, false, false, script.step(), ids), 0);
    EXPECT_TRUE(session.truncated);
    EXPECT_EQ(ids.size(), 11u) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogWarning,
                        "moonshine_streaming run: dropped 49 tokens of a repeating 1-token block at the budget stop"))
        << log.all();
}

TEST(MoonshineStreamingGreedy, AbortEndsTheLoop) {
    auralis_session session;
    int calls = 0;
    // The count arrives through abort_user_data because the callback captures nothing. Two polls
    // let the loop go on and the third ends it, with three tokens fed by then.
    session.abort_cb = [](void* user) { return ++*static_cast<int*>(user) > 2; };
    session.abort_user_data = &calls;
    Script script{{4, 5, 6, 7}, {}, {}};
    std::vector<int32_t> ids;
    EXPECT_EQ(auralis::moonshine_streaming_greedy(session, loop_hparams(), 30, false, false, script.step(), ids),
              AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(script.fed.size(), 3u);
}

TEST(MoonshineStreamingResult, OneTokenRecordPerIdAndOneLeadingSpaceDropped) {
    auralis::Tokenizer vocabulary;
    // Id 1 is two word marks and id 3 is one mark and a b. That last literal is split because a
    // hex escape would take the b as another hex digit.
    vocabulary.tokens = {"<unk>", "\xE2\x96\x81\xE2\x96\x81", "a",
                         "\xE2\x96\x81"
                         "b"};
    vocabulary.kind = auralis::kSentencePiece;
    struct Case {
        std::vector<int32_t> ids;
        const char* text;
        const char* raw;
    };
    // Ids 3 and 2 join to " ba": the raw text keeps the space and the text drops it. Ids 1 and 2
    // give two spaces, of which only one goes.
    for (const Case& c : {Case{{3, 2}, "ba", " ba"}, Case{{1, 2}, " a", "  a"}, Case{{2, 3}, "a b", "a b"}}) {
        auralis_session session;
        auralis::moonshine_streaming_store_result(session, vocabulary, c.ids);
        EXPECT_EQ(session.text, c.text);
        EXPECT_EQ(session.raw_text, c.raw);
        ASSERT_EQ(session.tokens.size(), c.ids.size());
        EXPECT_EQ(session.tokens[0].id, c.ids[0]);
        for (const auralis_token& token : session.tokens) EXPECT_EQ(token.word, -1) << "the result has no words";
        ASSERT_EQ(session.segments.size(), 1u);
        EXPECT_EQ(session.segments[0].n_tokens, int32_t(c.ids.size()));
        EXPECT_TRUE(session.valid);
    }
    auralis_session session;
    auralis::moonshine_streaming_store_result(session, vocabulary, {});
    EXPECT_TRUE(session.segments.empty());
    EXPECT_FALSE(session.valid);
}

class MoonshineStreamingRun : public sf::Loaded {
protected:
    // Hides the base's load, which returns a status. ASSERT needs a void function and returns only
    // from this one, so the calling test goes on after a failure.
    void load(const fixture::ModelSpec& description) { ASSERT_EQ(Loaded::load(description), AURALIS_STATUS_OK); }
    auralis_status run(const std::vector<float>& pcm) {
        auralis_run_params params;
        auralis_run_params_init(&params);
        return auralis_run(session_, pcm.data(), int32_t(pcm.size()), &params);
    }
    std::string text() { return auralis_result_text(session_); }
};

TEST_F(MoonshineStreamingRun, TranscribesTheForcedTextAndReusesTheCache) {
    load(sf::forced({10, 11, 12}));
    ASSERT_EQ(run(sf::clip(1000)), AURALIS_STATUS_OK);
    EXPECT_EQ(text(), sf::text_of({10, 11, 12}));
    // The cast is unchecked and rests on the fixture loading a Moonshine Streaming model.
    auto& s = *static_cast<auralis::MoonshineStreamingSession*>(session_);
    EXPECT_EQ(s.tokens.size(), 3u);
    // Each halving rounds up: 63 frames become 32, not 31.
    EXPECT_EQ(s.kv.T_enc, 32);  // 1000 samples padded to 1008: 126 frames, 63, 32
    ASSERT_EQ(run(sf::clip(1000, 7)), AURALIS_STATUS_OK);
    EXPECT_EQ(text(), sf::text_of({10, 11, 12}));
}

TEST_F(MoonshineStreamingRun, TheFrameLimitHoldsBeforeAnyGraph) {
    load(sf::forced({10}));
    EXPECT_EQ(run(sf::clip(64 * 32)), AURALIS_STATUS_OK);  // exactly L encoder frames
    log_capture::LogCapture log;
    EXPECT_EQ(run(sf::clip(64 * 32 + 1)), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(
        log.has("moonshine_streaming run: input too long - 65 encoder frames exceed the model's 64-frame limit "
                "(0.1 s)"))
        << log.all();
    // A refused run must not leave the text of the successful run before it.
    EXPECT_EQ(text(), "");
}

TEST_F(MoonshineStreamingRun, ACyclingModelStopsAtItsBudgetAndAnAbortStopsTheRun) {
    load(sf::cycling({10, 11, 12}));
    log_capture::LogCapture log;
    // 63 encoder frames of 32 samples: a budget of 24 tokens, too short for
    // the guard to call a 3-token cycle a repetition.
    EXPECT_EQ(run(sf::clip(2000)), AURALIS_STATUS_OUTPUT_TRUNCATED);
    // Eight cycles of three tokens fill the budget of 24 exactly.
    std::vector<int32_t> cycled;
    for (int i = 0; i < 8; ++i) cycled.insert(cycled.end(), {10, 11, 12});
    EXPECT_EQ(text(), sf::text_of(cycled));
    EXPECT_TRUE(log.has(auralis::kLogWarning, "decode reached the generation budget (24)")) << log.all();
    auto& s = *static_cast<auralis::MoonshineStreamingSession*>(session_);
    // Set only after the first run, so that run could reach its budget; this callback stops the
    // next one at its first poll.
    s.abort_cb = [](void*) { return true; };
    EXPECT_EQ(run(sf::clip(2000)), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(s.aborted);
}

}  // namespace
