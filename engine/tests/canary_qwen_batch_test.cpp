// Batched Canary-Qwen runs through the runtime's batch path on the CPU:
// every clip's record equals its own single run, for clips of different
// lengths, missing clips and clips the context cannot hold, on forced and
// random weights; each clip's own stop; the cases that run the clips one by
// one; the batched cache kept while the batch keeps its shape; an abort
// while encoding and while decoding; bad arguments.
#include "arch/canary_qwen/canary_qwen_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "auralis.h"
#include "batch_comparison.h"
#include "canary_qwen_fixture.h"
#include "log_capture.h"

namespace {

namespace cf = canary_qwen_fixture;
namespace bc = batch_comparison;
using auralis::canary_qwen::CanaryQwenSession;

// The tests count this log line to learn how often a batched cache was made, so a change to the
// wording in the runtime has to be made here as well.
constexpr const char* kBatchedCacheLine = "canary_qwen run_batch: batched KV cache made for";
// Room for the prompt, the output reserve and the audio of one second but
// not of three.
constexpr int32_t kShortContext = 330;

// Batches hold pointers to these vectors, not copies, so they live at namespace scope and outlast
// every batch made from them.
const std::vector<float> kOneSecond = cf::clip(16000), kTwoSeconds = cf::clip(32000), kThreeSeconds = cf::clip(48000);

// An unchecked downcast; it holds because the sessions in this file come from Canary-Qwen
// descriptions.
CanaryQwenSession& session_of(const cf::Loaded& loaded) { return *static_cast<CanaryQwenSession*>(loaded.session()); }

using bc::default_params;

// The forced rows follow a scripted token chain. The row of random weights has no script, so there
// the batch and the single runs have to agree through the computation itself. The long clip sits
// between shorter ones or at the end, so that clips are padded on either side of it.
TEST(CanaryQwenBatch, EveryClipGetsTheRecordOfItsOwnRun) {
    // An empty vector is a clip that is present but has no samples, a different input from the
    // null pointer next to it in the third row.
    const std::vector<float> none;
    struct Case {
        const char* what;
        fixture::ModelSpec description;
        int32_t n_ctx;
        bc::Clips clips;
    };
    const Case cases[] = {
        {"mixed lengths", cf::forced_description(cf::hello_chain()), 0, {&kOneSecond, &kThreeSeconds, &kTwoSeconds}},
        {"random weights", cf::model_description(), 0, {&kTwoSeconds, &kOneSecond, &kThreeSeconds}},
        {"a missing clip and one of no samples",
         cf::forced_description(cf::hello_chain()),
         0,
         {&kTwoSeconds, nullptr, &none, &kOneSecond}},
        {"one clip too long for the context",
         cf::forced_description(cf::hello_chain()),
         kShortContext,
         {&kOneSecond, &kThreeSeconds, &kOneSecond}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each row, because the context size is fixed when the session is made.
        cf::Loaded loaded(c.description, AURALIS_BACKEND_CPU, c.n_ctx);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        bc::expect_decoded_together(loaded.session(), c.clips, default_params());
    }
}

// Checks that length is judged per clip and before any encoding, so a clip that can't fit costs no
// encoder memory and doesn't disturb its neighbour.
TEST(CanaryQwenBatch, ATooLongClipIsRefusedBeforeItsEncoder) {
    cf::Loaded loaded(cf::forced_description(cf::hello_chain()), AURALIS_BACKEND_CPU, kShortContext);
    log_capture::LogCapture log;
    // The call itself succeeds although clip 0 is refused; a clip's own failure shows only in its
    // record.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kThreeSeconds, &kOneSecond}, default_params()), AURALIS_STATUS_OK);
    const auto& results = session_of(loaded).batch_results;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(results[0].text.empty());
    EXPECT_EQ(results[1].status, AURALIS_STATUS_OK);
    EXPECT_EQ(results[1].text, " hello world");
    EXPECT_TRUE(log.has(auralis::kLogError, "canary_qwen run_batch: utterance 0 too long — ")) << log.all();
    // The encoder's buffer grows to the frames it is given: only the short clip's.
    EXPECT_FALSE(log.has("(extent 301)")) << log.all();
    // The frame count here is 100 a second plus one: 101 for the one-second clip, 301 for the
    // three-second clip that must not reach the encoder.
    EXPECT_TRUE(log.has("(extent 101)")) << log.all();
}

TEST(CanaryQwenBatch, AllClipsTooLongLeaveTheirStatusesAndNoBatch) {
    // One second of audio fits in kShortContext (330) but not in 280, so no clip of this batch is
    // left to decode.
    cf::Loaded loaded(cf::forced_description(cf::hello_chain()), AURALIS_BACKEND_CPU, 280);
    log_capture::LogCapture log;
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds}, default_params()), AURALIS_STATUS_OK);
    const auto& results = session_of(loaded).batch_results;
    ASSERT_EQ(results.size(), 2u);
    for (const auralis_batch_result& r : results) EXPECT_EQ(r.status, AURALIS_STATUS_INPUT_TOO_LONG);
    // With nothing left to decode, the run must end before it makes a batched cache.
    EXPECT_FALSE(log.has(kBatchedCacheLine));
}

// The two chains reach the two kinds of stop: end-of-stream at once, which is a success with no
// text, and a phrase repeated without end, which the repetition check cuts back to one " hello
// world" and reports in the status.
TEST(CanaryQwenBatch, EachClipStopsForItsOwnReason) {
    const bc::Clips clips{&kOneSecond, &kTwoSeconds};
    cf::Loaded silent(cf::forced_description(cf::silent_chain()));
    bc::expect_every_record(silent.session(), clips, default_params(), AURALIS_STATUS_OK, "");
    cf::Loaded cycling(cf::forced_description(cf::cycling_chain()));
    bc::expect_every_record(cycling.session(), clips, default_params(), AURALIS_STATUS_OUTPUT_REPETITION,
                            " hello world");
}

// The decoded clips go through the stages together, so no clip has a time of its own: records 0
// and 2 carry equal values, while the missing clip between them reports no decode time.
TEST(CanaryQwenBatch, TheBatchsTimingsAreSharedByItsDecodedClips) {
    cf::Loaded loaded(cf::forced_description(cf::hello_chain()));
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, nullptr, &kTwoSeconds}, default_params()),
              AURALIS_STATUS_OK);
    const auto& results = session_of(loaded).batch_results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_GT(results[0].encode_us, 0);
    EXPECT_GT(results[0].decode_us, 0);
    EXPECT_EQ(results[0].encode_us, results[2].encode_us);
    EXPECT_EQ(results[0].decode_us, results[2].decode_us);
    EXPECT_EQ(results[0].frontend_us, results[2].frontend_us);
    EXPECT_EQ(results[1].decode_us, 0);
}

TEST(CanaryQwenBatch, RunsClipByClipForOneClipOrUnfusedAttention) {
    // Handed to the shared check so that it can switch fused attention on a session whose type it
    // doesn't know.
    const auto use_fused_attention = [](cf::Loaded& loaded, bool on) { session_of(loaded).flash_dec = on; };
    bc::expect_one_clip_or_unfused_attention_runs_one_by_one<cf::Loaded>(
        cf::forced_description(cf::hello_chain()), use_fused_attention, kOneSecond, kTwoSeconds, default_params());
}

// Follows the cache through three batches. The count of made caches is cumulative from the start
// of the log capture, so the expected values are 1, then still 1, then 2.
TEST(CanaryQwenBatch, KeepsTheBatchedCacheForTheSameShape) {
    cf::Loaded loaded(cf::forced_description(cf::hello_chain()));
    // A single run first, so that the session already has its one-clip cache; the last two checks
    // make sure that batches neither replace nor resize it.
    ASSERT_EQ(loaded.run(kOneSecond), AURALIS_STATUS_OK);
    CanaryQwenSession& session = session_of(loaded);
    const ggml_backend_buffer_t single = session.kv.buffer;
    const int32_t single_rows = session.kv.n_ctx;
    log_capture::LogCapture log;
    const auto made = [&log] { return log.count(kBatchedCacheLine); };
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds}, default_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 1u);
    EXPECT_EQ(session.kv_batched.positions, 1024) << "a power of two of at least 1024, at most the context";
    // The clips are swapped, but there are still two of them with the same longest length, so the
    // cache from the first batch fits.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kTwoSeconds, &kOneSecond}, default_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 1u) << "the same shape made its cache again";
    // A third clip changes the shape of the batch although the longest clip is the same, so a new
    // cache has to be made.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds, &kOneSecond}, default_params()),
              AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 2u);
    EXPECT_EQ(session.batch_results.size(), 3u) << "a call's records replace the last call's";
    EXPECT_EQ(session.batch_results[2].text, " hello world");
    EXPECT_EQ(session.kv.buffer, single);
    EXPECT_EQ(session.kv.n_ctx, single_rows);
}

// The cycling chain doesn't reach end-of-stream after its first words, which leaves decode steps
// for the second abort to land in.
TEST(CanaryQwenBatch, AnAbortWhileEncodingOrDecodingEndsTheBatch) {
    bc::expect_aborts_while_encoding_or_decoding_end_the_batch<cf::Loaded>(cf::forced_description(cf::cycling_chain()),
                                                                           {&kOneSecond, &kTwoSeconds});
}

TEST(CanaryQwenBatch, RefusesBadArguments) {
    cf::Loaded loaded(cf::forced_description(cf::hello_chain()));
    // Passes the model's own batch function to the check, so the refusals tested are those of that
    // function and not of a caller above it.
    bc::expect_refuses_bad_arguments(auralis::canary_qwen_run_batch, loaded.session(), kOneSecond);
}

}  // namespace
