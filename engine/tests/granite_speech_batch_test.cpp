// Batched Granite speech runs of forced-output files through the runtime's
// batch path on the CPU: every clip's record equals its own single run, for
// clips of different lengths, missing clips and clips the context cannot
// hold; word timestamps and a transcript prefix per clip; the cases that
// run the clips one by one; the batched cache kept while the batch keeps
// its shape; an abort while encoding and while decoding; bad arguments.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"
#include "batch_comparison.h"
#include "granite_speech_forced.h"
#include "granite_speech_run_loaded.h"
#include "log_capture.h"

namespace {

namespace gf = granite_speech_fixture;
namespace bc = batch_comparison;
using audio_llm_fixture::clip;

// Logged when the batch path makes its cache. The tests use it to tell a real batch from clips run
// one by one, since both give the same records.
constexpr const char* kBatchedCacheLine = "granite run_batch: batched KV cache made for";

// At file scope because the batches take the clips by address.
const std::vector<float> kOneSecond = clip(16000), kTwoSeconds = clip(32000), kThreeSeconds = clip(48000);
// 200 samples give one frame, too few to stack a pair.
const std::vector<float> kOneFrame = clip(200);

auralis_run_params defaults() {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    return rp;
}

TEST(GraniteSpeechBatch, EveryClipGetsTheRecordOfItsOwnRun) {
    const std::vector<float> none;
    struct Case {
        const char* what;
        gf::Options options;
        int32_t n_ctx;
        bc::Clips clips;
    };
    // The context of 480 has room for one second but not for three, so a clip is refused while the
    // other still goes through the batch. A null entry and an empty vector are two different ways
    // of having no audio.
    const Case cases[] = {
        {"mixed lengths", {}, 0, {&kOneSecond, &kThreeSeconds, &kTwoSeconds}},
        {"a missing clip and one of no samples", {}, 0, {&kTwoSeconds, nullptr, &none, &kOneSecond}},
        {"one clip too long for the context", {}, 480, {&kOneSecond, &kThreeSeconds}},
        {"a clip without a pair of frames", {}, 0, {&kOneSecond, &kOneFrame}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gf::RunLoaded loaded(gf::forced_file(gf::hello_chain, c.options), c.n_ctx);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        log_capture::LogCapture log;
        bc::expect_batch_equals_single_runs(loaded.session(), c.clips, defaults());
        // Without this the comparison could pass for the wrong reason: clips run one by one would
        // equal their single runs too.
        EXPECT_TRUE(log.has(kBatchedCacheLine)) << "the batch ran its clips one by one";
    }
}

TEST(GraniteSpeechBatch, EachClipStopsForItsOwnReason) {
    // The chain maps a token to the one the model is forced to give next.
    struct Case {
        const char* what;
        std::map<int32_t, int32_t> (*chain)(const fixture::ModelSpec&);
        auralis_status status;
        const char* text;
    };
    // The repeated words are cut from the text, which keeps one " hello world", and the status
    // tells why the clip stopped.
    const Case cases[] = {
        {"end-of-text first", gf::silent_chain, AURALIS_STATUS_OK, ""},
        {"a repeating answer", gf::cycling_chain, AURALIS_STATUS_OUTPUT_REPETITION, " hello world"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gf::RunLoaded loaded(gf::forced_file(c.chain));
        // The call itself succeeds even when its clips end in repetition; that is reported in each
        // clip's status.
        ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds}, defaults()), AURALIS_STATUS_OK);
        const auto& results = loaded.granite().batch_results;
        ASSERT_EQ(results.size(), 2u);
        for (const auralis_batch_result& r : results) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.text, c.text);
        }
        // The session's flag follows the clips: set for the repeating answer, clear for the silent
        // one.
        EXPECT_EQ(loaded.granite().truncated, c.status != AURALIS_STATUS_OK);
    }
}

TEST(GraniteSpeechBatch, AllClipsTooLongLeaveTheirStatusesAndNoBatch) {
    // A context of 300 holds neither clip.
    gf::RunLoaded loaded(gf::forced_file(gf::hello_chain), 300);
    log_capture::LogCapture log;
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds}, defaults()), AURALIS_STATUS_OK);
    const auto& results = loaded.granite().batch_results;
    // Refused clips keep their entries, so results still line up with the input clips.
    ASSERT_EQ(results.size(), 2u);
    for (const auralis_batch_result& r : results) EXPECT_EQ(r.status, AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has(auralis::kLogError, "granite run_batch: utterance 1 too long — 51 audio + "))
        << log.all();
    // With no clip left to decode, no batched cache is made.
    EXPECT_FALSE(log.has(kBatchedCacheLine));
}

TEST(GraniteSpeechBatch, WordTimestampsAndATranscriptPrefixFollowEachClip) {
    gf::Options o = gf::with_tasks(true, false);
    o.transcript_prefix = true;
    // Redirects what follows " world" into a tag and then the end, so the forced answer is " hello
    // world[T:7]".
    const auto tagged = [](const fixture::ModelSpec& s) {
        std::map<int32_t, int32_t> next = gf::hello_chain(s);
        next[gf::word_id(s, " world")] = gf::word_id(s, "[");
        next[gf::word_id(s, "[")] = gf::word_id(s, "T");
        next[gf::word_id(s, "T")] = gf::word_id(s, ":");
        next[gf::word_id(s, ":")] = gf::word_id(s, "7");
        next[gf::word_id(s, "7")] = gf::word_id(s, "]");
        next[gf::word_id(s, "]")] = gf::eos_id(s);
        return next;
    };
    gf::RunLoaded loaded(gf::forced_file(tagged, o));
    auralis_run_params words = defaults();
    words.timestamps = AURALIS_TIMESTAMPS_WORD;
    bc::expect_batch_equals_single_runs(loaded.session(), {&kOneSecond, &kTwoSeconds}, words);
    // Runs the batch once more so that the checks below read the record of a batch.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds}, words), AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.granite().batch_results.size(), 2u);
    ASSERT_FALSE(loaded.granite().batch_results[1].words.empty());
    // The tag's 7 counts steps of 10 ms, hence 70.
    EXPECT_EQ(loaded.granite().batch_results[1].words.back().end_ms, 70);
    EXPECT_EQ(loaded.granite().batch_results[1].timestamps, AURALIS_TIMESTAMPS_WORD);
    auralis_run_params continued = defaults();
    // The prefix is taken as already said, so the model goes on from " hello" with " world".
    continued.prefix = " hello";
    bc::expect_batch_equals_single_runs(loaded.session(), {&kOneSecond, &kTwoSeconds}, continued);
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond}, continued), AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.granite().batch_results.size(), 1u);
    // rfind from position 0 tests for a start: the raw text contains the prefix once, followed by
    // its continuation.
    EXPECT_EQ(loaded.granite().batch_results[0].raw_text.rfind(" hello world", 0), 0u);
}

TEST(GraniteSpeechBatch, RunsClipByClipForOneClipOrKeywordsBesideALongClip) {
    gf::Options o;
    o.vocabulary = true;
    gf::RunLoaded loaded(gf::forced_file(gf::hello_chain, o));
    // Over 629 keyword tokens fit the shared prompt but not beside 3 s of audio.
    std::vector<std::string> terms(64, "abcdefgh");
    // The parameters keep bare pointers into terms, so both vectors must outlive the runs below.
    std::vector<const char*> pointers;
    for (const std::string& t : terms) pointers.push_back(t.c_str());
    auralis_run_params keywords = defaults();
    keywords.vocabulary = pointers.data();
    keywords.n_vocabulary = int32_t(pointers.size());
    // The second case has two clips and would suit a batch, but the keywords do not fit beside the
    // longer one, which sends the whole call down the single path.
    const struct {
        const char* what;
        bc::Clips clips;
        auralis_run_params params;
    } cases[] = {{"one clip", {&kTwoSeconds}, defaults()},
                 {"keywords beside a long clip", {&kOneSecond, &kThreeSeconds}, keywords}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::LogCapture log;
        bc::expect_batch_equals_single_runs(loaded.session(), c.clips, c.params);
        // The results match in either path; the absent line shows which one was taken.
        EXPECT_FALSE(log.has(kBatchedCacheLine)) << log.all();
    }
}

// The log capture spans the three batches, so the counts add up from one to the next.
TEST(GraniteSpeechBatch, KeepsTheBatchedCacheForTheSameShape) {
    gf::RunLoaded loaded(gf::forced_file(gf::hello_chain));
    log_capture::LogCapture log;
    const auto made = [&log] { return log.count(kBatchedCacheLine); };
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds}, defaults()), AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 1u);
    EXPECT_EQ(loaded.granite().kv_batched.positions, 1024) << "a power of two of at least 1024, at most the context";
    // The same two clips in the other order: the shape does not depend on which comes first.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kTwoSeconds, &kOneSecond}, defaults()), AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 1u) << "the same shape made its cache again";
    // A third clip changes the number of sequences, so a second cache is made.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds, &kOneSecond}, defaults()), AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 2u);
    EXPECT_EQ(loaded.granite().batch_results.size(), 3u);
    EXPECT_EQ(loaded.granite().batch_results[2].text, " hello world");
}

TEST(GraniteSpeechBatch, AnAbortWhileEncodingOrDecodingEndsTheBatch) {
    // Asked before each clip's encoding, then before each batched step.
    for (int stop_at : {2, 5}) {
        SCOPED_TRACE(stop_at);
        // The cycling answer does not end by itself after a few tokens, so decoding is still going
        // at the fifth ask.
        gf::RunLoaded loaded(gf::forced_file(gf::cycling_chain));
        struct Counter {
            int asked = 0;
            int stop_at = 0;
        } counter{0, stop_at};
        auto& session = loaded.granite();
        session.abort_user_data = &counter;
        session.abort_cb = [](void* data) {
            auto* c = static_cast<Counter*>(data);
            // True for that one ask and false again afterwards, so a single yes has to end the
            // whole batch.
            return ++c->asked == c->stop_at;
        };
        EXPECT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds}, defaults()), AURALIS_STATUS_ABORTED);
        EXPECT_TRUE(session.aborted);
        // Clips already encoded or partly decoded leave no results behind.
        EXPECT_TRUE(session.batch_results.empty());
    }
}

TEST(GraniteSpeechBatch, RefusesBadArguments) {
    gf::RunLoaded loaded(gf::forced_file(gf::hello_chain));
    // One valid clip, so each call below is wrong in a single argument.
    const float* samples[] = {kOneSecond.data()};
    const int32_t counts[] = {int32_t(kOneSecond.size())};
    const auralis_run_params rp = defaults();
    // Taken from the architecture's table, to reach its own checks without the public API in
    // front.
    const auto run_batch = auralis::granite_speech_ops.run_batch;
    EXPECT_EQ(run_batch(nullptr, samples, counts, 1, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run_batch(loaded.session(), nullptr, counts, 1, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run_batch(loaded.session(), samples, nullptr, 1, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run_batch(loaded.session(), samples, counts, 0, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace
