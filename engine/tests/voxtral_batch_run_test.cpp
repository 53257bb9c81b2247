// Batched Voxtral runs of forced-output model files through the runtime's
// batch path on the CPU: every clip's record equals its own single run for
// clips of one to three windows, transcribing and translating; missing
// clips and clips the context cannot hold keep their own status; the cases
// that run the clips one by one; an abort while decoding and the batched
// cache kept from call to call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auralis.h"
#include "batch_comparison.h"
#include "log_capture.h"
#include "voxtral_fixture.h"
#include "voxtral_loaded.h"

namespace {

namespace vf = voxtral_fixture;
namespace bc = batch_comparison;
using auralis::voxtral::VoxtralSession;

// The line the batched path logs when it makes its cache.
constexpr const char* kBatchedCacheLine = "voxtral run_batch: batched KV cache made for";

using vf::run_params;
using vf::session_of;

// Samples in one window of the default geometry. Tests size their clips from it, since a single
// sample more than a multiple needs one window more.
size_t window() { return size_t(vf::Geometry{}.window_samples()); }

TEST(VoxtralBatchRun, EveryClipEqualsItsSingleRun) {
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // These lengths need one, two and three windows: half a window is still one, seven samples
    // over spill into a second, and the last fills its three exactly.
    const std::vector<float> one = vf::clip(window() / 2), two = vf::clip(window() + 7), three = vf::clip(3 * window());
    // An empty clip is passed by a valid pointer, unlike the null entry beside it, so both kinds
    // of absent audio are covered.
    const std::vector<float> empty;
    struct Case {
        const char* what;
        int32_t task;
        const char* target;
        const char* language;
    };
    for (const Case& c : std::vector<Case>{{"transcribe", AURALIS_TASK_TRANSCRIBE, nullptr, nullptr},
                                           {"transcribe in en", AURALIS_TASK_TRANSCRIBE, nullptr, "en"},
                                           {"translate to de", AURALIS_TASK_TRANSLATE, "de", nullptr}}) {
        SCOPED_TRACE(c.what);
        auralis_run_params rp = run_params(c.task);
        rp.target_language = c.target;
        rp.language = c.language;
        // The longest clip comes first and the two without audio sit at indexes 2 and 4, so a
        // result written to the wrong place would not match its single run.
        bc::expect_batch_equals_single_runs(loaded.session(), {&three, &one, nullptr, &two, &empty}, rp);
        // Equal records alone would also come from running the clips one by one. The cache has a
        // sequence for each of the five entries, the null and the empty one included.
        EXPECT_EQ(session_of(loaded).kv_batched.sequences, 5) << "the batched path ran";
    }
}

TEST(VoxtralBatchRun, ABatchDecodesItsClipsTogether) {
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
    const std::vector<float> one = vf::clip(100), two = vf::clip(window() + 1);
    log_capture::LogCapture log;
    // The missing clip does not fail the call: the batch returns OK and the error stands only in
    // the record at index 1.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&one, nullptr, &two}, run_params()), AURALIS_STATUS_OK);
    EXPECT_TRUE(log.has("voxtral run_batch: batched KV cache made for 3 sequences of 1024 positions")) << log.all();
    const VoxtralSession& session = session_of(loaded);
    ASSERT_EQ(session.batch_results.size(), 3u);
    EXPECT_EQ(session.batch_results[0].text, "hi");
    EXPECT_EQ(session.batch_results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session.batch_results[2].text, "hi");
    // A single-run cache that was never made and one that was made but holds nothing both pass.
    EXPECT_TRUE(session.kv.k == nullptr || session.kv.n_used == 0) << "the single cache is not touched";
}

// A window gives 2 audio tokens, the fixed prompt is 5 and the reserve is 448. One window needs 2
// + 5 + 448 = 455 and fits in 458; three need 6 + 5 + 448 = 459 and miss by one.
TEST(VoxtralBatchRun, AClipTooLongForTheContextGetsItsOwnStatus) {
    // One window: 7 prompt tokens (455 with the reserve); three windows: 11 (459).
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()), AURALIS_BACKEND_CPU, 458);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const std::vector<float> one = vf::clip(100), three = vf::clip(3 * window());
    log_capture::LogCapture log;
    bc::expect_batch_equals_single_runs(loaded.session(), {&one, &three, nullptr}, run_params());
    // The utterance number in the message counts from 0, so 1 is the second clip passed in.
    EXPECT_TRUE(
        log.has("voxtral run_batch: utterance 1 too long — 6 audio tokens + 5 prompt exceed the 458-token "
                "context (need 459 incl. generation reserve)"))
        << log.all();
    EXPECT_EQ(session_of(loaded).batch_results[0].text, "hi");
    EXPECT_EQ(session_of(loaded).batch_results[1].status, AURALIS_STATUS_INPUT_TOO_LONG);
}

// The context is one token short of the 455 that even a one-window clip needs, so no clip is left
// to decode. The call still returns OK, and each record tells a clip that is too long from one
// that is missing.
TEST(VoxtralBatchRun, EveryPromptTooLongLeavesEachClipItsStatus) {
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()), AURALIS_BACKEND_CPU, 454);
    const std::vector<float> one = vf::clip(100);
    ASSERT_EQ(bc::run_batch(loaded.session(), {&one, nullptr, &one}, run_params()), AURALIS_STATUS_OK);
    const std::vector<auralis_batch_result>& results = session_of(loaded).batch_results;
    // The size must be right before the loop indexes the results.
    ASSERT_EQ(results.size(), 3u);
    const std::vector<int32_t> want{AURALIS_STATUS_INPUT_TOO_LONG, AURALIS_STATUS_INVALID_ARGUMENT,
                                    AURALIS_STATUS_INPUT_TOO_LONG};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(results[i].status, want[i]) << i;
        EXPECT_TRUE(results[i].text.empty()) << i;
    }
}

TEST(VoxtralBatchRun, ACyclingOutputStopsEveryClipWithTheTruncatedFlag) {
    vf::Loaded loaded(vf::forced_description(vf::cycling_chain()));
    const std::vector<float> one = vf::clip(100), two = vf::clip(window() + 1);
    bc::expect_batch_equals_single_runs(loaded.session(), {&one, &two}, run_params());
    // The batch is run again so that the records and the truncated flag read below come from this
    // call, whatever the comparison above ran last.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&one, &two}, run_params()), AURALIS_STATUS_OK);
    const VoxtralSession& session = session_of(loaded);
    for (const auralis_batch_result& r : session.batch_results) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OUTPUT_REPETITION);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check. It leaves open how many repeats were produced before the stop.
        EXPECT_EQ(r.text.rfind("hi salut", 0), 0u) << r.text;
    }
    // This flag belongs to the session, not to a clip, so one value covers the whole batch.
    EXPECT_TRUE(session.truncated);
}

TEST(VoxtralBatchRun, BatchesTheBatchedGraphsCannotServeRunClipByClip) {
    const std::vector<float> one = vf::clip(100), three = vf::clip(3 * window());
    struct Case {
        const char* what;
        const char* env;
        const char* value;
        int32_t task;
        bc::Clips clips;
        const char* line;  // logged when the batch goes serially, or null
    };
    // In the last case a window gives 2 audio tokens, so the short clip stays within the chunk of
    // 4 while the three-window clip needs at least 6. That one clip sends the whole batch down the
    // serial path, and the log names it as utterance 1.
    const std::vector<Case> cases{
        {"one clip", nullptr, nullptr, AURALIS_TASK_TRANSCRIBE, {&three}, nullptr},
        {"instruct", nullptr, nullptr, AURALIS_TASK_INSTRUCT, {&one, &three}, nullptr},
        {"no flash attention", "AURALIS_NO_FLASH", "1", AURALIS_TASK_TRANSCRIBE, {&one, &three}, nullptr},
        {"a prefill chunk of 4",
         "AURALIS_PREFILL_CHUNK",
         "4",
         AURALIS_TASK_TRANSCRIBE,
         {&one, &three},
         "voxtral run_batch: utterance 1 needs >= 6 prompt tokens (> 4) — running the batch serially so prefill "
         "can chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases without a variable pass a placeholder name and no value, so one guard serves all
        // of them. It is created before the model loads, so the setting is in place for loading as
        // well as for the runs.
        log_capture::ScopedEnv env(c.env != nullptr ? c.env : "AURALIS_VOXTRAL_BATCH_TEST_UNUSED",
                                   c.value != nullptr ? std::optional<std::string>(c.value) : std::nullopt);
        vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        auralis_run_params rp = run_params(c.task);
        rp.prompt = "Say hello";
        log_capture::LogCapture log;
        bc::expect_batch_equals_single_runs(loaded.session(), c.clips, rp);
        // Matching records cannot tell which path ran. The absent log line and the null cache
        // pointer below show that the batched cache was never made.
        EXPECT_FALSE(log.has(kBatchedCacheLine)) << log.all();
        EXPECT_EQ(session_of(loaded).kv_batched.cache.k, nullptr);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
    }
}

TEST(VoxtralBatchRun, TheBatchedCacheIsKeptWhileTheBatchKeepsItsShape) {
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
    const std::vector<float> one = vf::clip(100), two = vf::clip(window() + 1);
    log_capture::LogCapture log;
    ASSERT_EQ(bc::run_batch(loaded.session(), {&two, &one, &one, &one}, run_params()), AURALIS_STATUS_OK);
    // Still four entries with two windows as the longest, but in another order and with one
    // missing. None of that may cause a new cache, so the count of log lines stays at 1.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&one, &one, &two, nullptr}, run_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(log.count(kBatchedCacheLine), 1u) << log.all();
    EXPECT_EQ(session_of(loaded).batch_results.size(), 4u) << "a second call replaces the first's results";
    EXPECT_EQ(session_of(loaded).batch_results[3].status, AURALIS_STATUS_INVALID_ARGUMENT);
    // Dropping to three entries makes a new cache, although the one for four has sequences to
    // spare: the count must match exactly.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&one, &two, &one}, run_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(log.count(kBatchedCacheLine), 2u) << log.all();
    EXPECT_EQ(session_of(loaded).kv_batched.sequences, 3);
    EXPECT_EQ(session_of(loaded).batch_results.size(), 3u);
}

TEST(VoxtralBatchRun, AnAbortWhileDecodingLeavesNoResults) {
    vf::Loaded loaded(vf::forced_description(vf::cycling_chain()));
    const std::vector<float> one = vf::clip(100);
    // A full run first leaves two records behind, so the empty list at the end shows that the
    // aborted call cleared them.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&one, &one}, run_params()), AURALIS_STATUS_OK);
    struct Counter {
        int asked = 0;
    } counter;
    VoxtralSession& session = session_of(loaded);
    session.abort_user_data = &counter;
    // The lambda captures nothing and reaches its counter through the user data. It answers true
    // on the third call only, so a run that went on asking after the abort would push the count
    // past 3.
    session.abort_cb = [](void* data) { return ++static_cast<Counter*>(data)->asked == 3; };
    EXPECT_EQ(bc::run_batch(loaded.session(), {&one, &one}, run_params()), AURALIS_STATUS_ABORTED);
    EXPECT_EQ(counter.asked, 3);
    EXPECT_TRUE(session.aborted);
    EXPECT_TRUE(session.batch_results.empty());
}

}  // namespace
