// Granite speech runs through the public API on forced-output models: the
// transcript and its segment, the early stops and their statuses, word
// timestamps and a transcript prefix, the context limit checked before the
// cache, the cache kept from run to run, the abort asked between the
// stages, and the refusals.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech_model.h"
#include "audio_llm_fixture.h"
#include "auralis.h"
#include "granite_speech_forced.h"
#include "granite_speech_run_loaded.h"
#include "log_capture.h"

namespace {

namespace gf = granite_speech_fixture;
using audio_llm_fixture::clip;
using auralis::granite::GraniteSession;
using Chain = std::map<int32_t, int32_t> (*)(const fixture::ModelSpec&);

using Loaded = gf::RunLoaded;

// The chain through `pieces` (byte strings, each its own token) after the
// prompt, then end-of-text.
std::map<int32_t, int32_t> pieces_chain(const fixture::ModelSpec& s, const std::vector<std::string>& pieces) {
    // Each entry maps a token to the one forced after it: {" a", " b"} gives prompt end to " a", "
    // a" to " b" and " b" to end-of-text. The key is the preceding token alone, so a piece used
    // twice would overwrite its first successor; the pieces must be distinct.
    std::map<int32_t, int32_t> next;
    int32_t from = gf::prompt_end_id(s);
    for (const std::string& piece : pieces) {
        const int32_t id = gf::word_id(s, piece);
        next[from] = id;
        from = id;
    }
    // With no pieces `from` is still the prompt's last token, so the answer would end at once.
    next[from] = gf::eos_id(s);
    return next;
}

TEST(GraniteSpeechRun, TranscribesIntoTextAndOneSegment) {
    Loaded loaded(gf::forced_file(gf::hello_chain));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // 24000 samples must come back as a segment end of 1500 ms, which is 16 samples to the
    // millisecond.
    ASSERT_EQ(loaded.run(clip(24000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hello world");
    EXPECT_EQ(loaded.raw_text(), " hello world");
    const GraniteSession& session = loaded.granite();
    ASSERT_EQ(session.segments.size(), 1u);
    EXPECT_EQ(session.segments[0].text, " hello world");
    EXPECT_EQ(session.segments[0].start_ms, 0);
    EXPECT_EQ(session.segments[0].end_ms, 1500) << "the clip's length";
    EXPECT_TRUE(session.words.empty());
    EXPECT_FALSE(session.truncated);
}

// A run that stops early is not an empty run: the status says why it ended, while the text decoded
// so far stays readable from the session.
TEST(GraniteSpeechRun, StopsWithTheStatusOfWhyAndKeepsThePartialText) {
    struct Case {
        const char* what;
        Chain chain;
        auralis_status status;
        const char* text;
    };
    const Case cases[] = {
        {"end-of-text first", gf::silent_chain, AURALIS_STATUS_OK, ""},
        {"a repeating answer", gf::cycling_chain, AURALIS_STATUS_OUTPUT_REPETITION, " hello world"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded(gf::forced_file(c.chain));
        // Capturing starts after the load, so the log holds only what the run itself writes.
        log_capture::LogCapture log;
        ASSERT_EQ(loaded.run(clip(8000)), c.status);
        // The cycling chain goes round " hello" and " world", yet the expected text holds the pair
        // once: the repeated copies are cut from the answer.
        EXPECT_EQ(loaded.text(), c.text);
        EXPECT_EQ(loaded.granite().truncated, c.status != AURALIS_STATUS_OK);
        EXPECT_EQ(loaded.granite().repetition, c.status == AURALIS_STATUS_OUTPUT_REPETITION);
        // The two alternating tokens are the "2-token block" the warning names.
        if (c.status == AURALIS_STATUS_OUTPUT_REPETITION) {
            EXPECT_TRUE(log.has(auralis::kLogWarning, "granite run: output began repeating a 2-token block"))
                << log.all();
        }
    }
}

TEST(GraniteSpeechRun, WordTimestampsBecomeWords) {
    // The tag is spelled out one token per character, so it can only be recognised in the joined
    // text, not in a single token. No piece occurs twice, as pieces_chain needs.
    const auto chain = [](const fixture::ModelSpec& s) {
        return pieces_chain(s, {" hello", " ", "[", "T", ":", "4", "5", "]"});
    };
    Loaded loaded(gf::forced_file(chain, gf::with_tasks(true, false)));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.timestamps = AURALIS_TIMESTAMPS_WORD;
    ASSERT_EQ(loaded.run(clip(16000), rp), AURALIS_STATUS_OK);
    // The raw text keeps the tag, while the word list below holds the word without its leading
    // space and the tag's 45 as 45 x 10 = 450 ms.
    EXPECT_EQ(loaded.raw_text(), " hello [T:45]");
    ASSERT_EQ(auralis_result_n_words(loaded.session()), 1);
    auralis_word_info word;
    auralis_word_info_init(&word);
    ASSERT_EQ(auralis_result_get_word(loaded.session(), 0, &word), AURALIS_STATUS_OK);
    EXPECT_STREQ(word.text, "hello");
    EXPECT_EQ(word.end_ms, 450);
    EXPECT_EQ(auralis_result_timestamps(loaded.session()), AURALIS_TIMESTAMPS_WORD);
}

TEST(GraniteSpeechRun, ATranscriptPrefixIsContinued) {
    // The chain starts at " hello" and not at the prompt's end, because the prefix closes the
    // prompt and the first decoded token follows it. A prefix left out of the prompt would never
    // reach the entry that leads to " world".
    const auto chain = [](const fixture::ModelSpec& s) {
        return std::map<int32_t, int32_t>{{gf::word_id(s, " hello"), gf::word_id(s, " world")},
                                          {gf::word_id(s, " world"), gf::eos_id(s)}};
    };
    gf::Options o;
    o.transcript_prefix = true;
    Loaded loaded(gf::forced_file(chain, o));
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.prefix = " hello";
    ASSERT_EQ(loaded.run(clip(16000), rp), AURALIS_STATUS_OK);
    // The text holds only what was added after the prefix, without the leading space; the raw text
    // holds the prefix and the continuation together.
    EXPECT_EQ(loaded.text(), "world");
    EXPECT_EQ(loaded.raw_text(), " hello world");
}

TEST(GraniteSpeechRun, APromptTheContextCannotHoldIsRefusedBeforeTheCache) {
    // The prompt alone would fit: 51 + 163 = 214 tokens against a context of 300. The run needs
    // 470, which is 214 plus 256 for output, and that is what fails.
    Loaded loaded(gf::forced_file(gf::hello_chain), 300);
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(clip(32000)), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has(auralis::kLogError,
                        "granite run: input too long — 51 audio + 163 prompt tokens leave no room for output within "
                        "the 300-token context (need 470)."))
        << log.all();
    EXPECT_TRUE(log.has(auralis::kLogError, "split it into segments, or shorten the transcript prefix.")) << log.all();
    EXPECT_EQ(loaded.granite().kv.k, nullptr) << "the cache was made";
}

TEST(GraniteSpeechRun, AContextOfZeroOrPastTheModelIsTheModels) {
    // Taken literally, a context of 0 could not hold even the prompt, so a successful run shows
    // that the value was replaced.
    for (int32_t n_ctx : {0, 100000}) {
        Loaded loaded(gf::forced_file(gf::hello_chain), n_ctx);
        ASSERT_EQ(loaded.run(clip(16000)), AURALIS_STATUS_OK) << n_ctx;
        EXPECT_EQ(loaded.text(), " hello world");
    }
}

TEST(GraniteSpeechRun, KeepsItsCacheForAShorterClip) {
    Loaded loaded(gf::forced_file(gf::hello_chain));
    GraniteSession& session = loaded.granite();
    // The longer clip goes first, so the cache made for it already has room for the second run. In
    // the other order the cache might have to grow, and its tensor could change.
    ASSERT_EQ(loaded.run(clip(32000)), AURALIS_STATUS_OK);
    const ggml_tensor* first_cache = session.kv.k;
    // Without this check two null pointers would pass the comparison after the second run.
    ASSERT_NE(first_cache, nullptr);
    // The row count is a multiple of 256, so it is compared with its own earlier value rather than
    // with an exact need.
    EXPECT_EQ(session.kv.n_ctx % 256, 0);
    const int32_t rows = session.kv.n_ctx;
    ASSERT_EQ(loaded.run(clip(16000)), AURALIS_STATUS_OK);
    // The rows left by the longer clip must not leak into the shorter clip's answer.
    EXPECT_EQ(loaded.text(), " hello world");
    EXPECT_EQ(session.kv.k, first_cache);
    EXPECT_EQ(session.kv.n_ctx, rows);
}

TEST(GraniteSpeechRun, AsksTheAbortCallbackBetweenTheStages) {
    // Asked before the encoder, the projector, the prefill and every step.
    for (int stop_at : {1, 2, 3, 5}) {
        SCOPED_TRACE(stop_at);
        // The cycling chain has no early end-of-text, so decoding is still going when the fifth
        // question comes: encoder, projector, prefill, then two steps.
        Loaded loaded(gf::forced_file(gf::cycling_chain));
        struct Counter {
            int asked = 0;
            int stop_at = 0;
        } counter{0, stop_at};
        GraniteSession& session = loaded.granite();
        session.abort_user_data = &counter;
        // The callback is a plain function pointer, so the lambda captures nothing and reaches its
        // counter through abort_user_data. The counter must outlive the run.
        session.abort_cb = [](void* data) {
            auto* c = static_cast<Counter*>(data);
            // True is returned for one question only. A run that ignored it would ask again and
            // push `asked` past `stop_at`.
            return ++c->asked == c->stop_at;
        };
        EXPECT_EQ(loaded.run(clip(16000)), AURALIS_STATUS_ABORTED);
        EXPECT_EQ(counter.asked, stop_at);
        EXPECT_TRUE(session.aborted);
        // Even at 5, in the middle of decoding, an aborted run gives no text, unlike a run stopped
        // for repetition, which keeps its partial answer.
        EXPECT_EQ(loaded.text(), "");
    }
}

TEST(GraniteSpeechRun, RefusesBadInputAndForeignModels) {
    // The model is built to take both timestamps and a prefix, so the refusal of the two together
    // further down comes from the combination and not from a missing feature.
    gf::Options o = gf::with_tasks(true, false);
    o.transcript_prefix = true;
    Loaded loaded(gf::forced_file(gf::hello_chain, o));
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    const float one = 0.0f;
    EXPECT_EQ(auralis_run(loaded.session(), nullptr, 100, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis_run(loaded.session(), &one, 0, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    // Calling through the operations table passes by auralis_run, so this reaches the
    // architecture's own check for a null session.
    EXPECT_EQ(auralis::granite_speech_ops.run(nullptr, &one, 1, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    {
        log_capture::LogCapture log;
        EXPECT_EQ(loaded.run(clip(200)), AURALIS_STATUS_INVALID_ARGUMENT) << "no pair of frames";
        EXPECT_TRUE(log.has(auralis::kLogError, "granite run: mel/stack failed (invalid argument)")) << log.all();
    }
    rp.prefix = " hello";
    rp.timestamps = AURALIS_TIMESTAMPS_WORD;
    EXPECT_EQ(loaded.run(clip(16000), rp), AURALIS_STATUS_INVALID_ARGUMENT);
    // A plain base model, not a Granite one, must be refused before a session is made; the output
    // pointer stays null.
    auralis_model other;
    auralis_session* session = nullptr;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    EXPECT_EQ(auralis::granite_init_context(&other, &sp, &session), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

}  // namespace
