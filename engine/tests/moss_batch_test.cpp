// Batched MOSS runs through the runtime's batch path on the CPU: every
// clip's record, speaker turns included, equals its own single run, for
// clips of different lengths, missing clips and clips the context cannot
// hold, on forced and random weights; each clip's own stop; the cases that
// run the clips one by one (a prompt over the prefill chunk, hotwords that
// need each clip's own budget among them); the batched cache kept while the
// batch keeps its shape; an abort while encoding and while decoding; bad
// arguments.
#include "arch/moss/moss_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss_model.h"
#include "arch/moss/moss_prompt.h"
#include "auralis.h"
#include "batch_comparison.h"
#include "log_capture.h"
#include "moss_fixture.h"

namespace {

namespace mf = moss_fixture;
namespace bc = batch_comparison;
using auralis::moss::MossModel;
using auralis::moss::MossSession;
using bc::default_params;

// The raw text that mf::tagged_chain() forces: its four added words joined in order, with the time
// and speaker tags still in it.
constexpr const char* kTagged = "[0.00][S1]Hello.[1.50]";
// 0.2 s: a prompt of 11 tokens; 1000 samples: of 8.
constexpr int32_t kFitsOnlyTheShortClip = 266;

// At 640 samples an audio token these give 2, 5 and 10 audio tokens. The short and medium clips
// fit one chunk of 3200 samples and the long one takes two, so a batch of all three also mixes
// chunk counts.
const std::vector<float> kShort = mf::clip(1000), kMedium = mf::clip(3200), kLong = mf::clip(6400);

// An unchecked downcast: it holds because mf::Loaded always names the moss architecture, and it
// needs a load that succeeded, as a null session cannot be dereferenced.
MossSession& session_of(const mf::Loaded& loaded) { return *static_cast<MossSession*>(loaded.session()); }
const MossModel& model_of(const mf::Loaded& loaded) { return *static_cast<const MossModel*>(loaded.model()); }

// The defaults with diarize set to 2, so that the speaker turns are part of what the batch and the
// single runs are compared on.
auralis_run_params diarized() {
    auralis_run_params p = default_params();
    p.diarize = 2;
    return p;
}

TEST(MossBatch, EveryClipGetsTheRecordOfItsOwnRun) {
    // A clip that is there but has no samples, as opposed to a null pointer for a missing one. The
    // cases hold pointers to their clips, so this vector has to outlive them.
    const std::vector<float> none;
    struct Case {
        const char* what;
        fixture::ModelSpec description;
        int32_t n_ctx;
        auralis_run_params params;
        bc::Clips clips;
    };
    // The forced cases follow one chain whatever the clip, so two swapped clips could give equal
    // texts; with random weights the tokens can depend on each clip's own audio. In the last case
    // the refused clip sits in the middle, so the clips that are decoded have indices 0 and 2 and
    // a record put at the wrong index shows.
    const Case cases[] = {
        {"mixed lengths", mf::forced_description(mf::tagged_chain()), 0, default_params(), {&kShort, &kLong, &kMedium}},
        {"speaker turns", mf::forced_description(mf::tagged_chain()), 0, diarized(), {&kMedium, &kShort}},
        {"random weights", mf::model_description(), 0, default_params(), {&kMedium, &kShort, &kLong}},
        {"a missing clip and one of no samples",
         mf::forced_description(mf::tagged_chain()),
         0,
         default_params(),
         {&kMedium, nullptr, &none, &kShort}},
        {"one clip too long for the context",
         mf::forced_description(mf::tagged_chain()),
         kFitsOnlyTheShortClip,
         default_params(),
         {&kShort, &kMedium, &kShort}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mf::Loaded loaded(c.description, AURALIS_BACKEND_CPU, c.n_ctx);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        bc::expect_decoded_together(loaded.session(), c.clips, c.params);
    }
}

TEST(MossBatch, ATooLongClipGetsItsOwnStatusAndAllTooLongMakeNoBatch) {
    // The context follows the same sum as in the hotword test, 256 plus the prompt: the short clip
    // needs 256 + 8 = 264 and fits in 266, the medium one needs 256 + 11 = 267 and does not.
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()), AURALIS_BACKEND_CPU, kFitsOnlyTheShortClip);
    MossSession& session = session_of(loaded);
    // The field batched tells whether the run is expected to make a batched cache, which is read
    // from the log.
    struct Case {
        const char* what;
        bc::Clips clips;
        std::vector<auralis_status> statuses;
        bool batched;
    };
    const Case cases[] = {
        {"one too long", {&kMedium, &kShort}, {AURALIS_STATUS_INPUT_TOO_LONG, AURALIS_STATUS_OK}, true},
        {"all too long", {&kMedium, &kLong}, {AURALIS_STATUS_INPUT_TOO_LONG, AURALIS_STATUS_INPUT_TOO_LONG}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that the counts below cover one run only.
        log_capture::LogCapture log;
        // The call itself succeeds even when every clip is refused; the refusal is found only in
        // the clip's own record.
        ASSERT_EQ(bc::run_batch(loaded.session(), c.clips, default_params()), AURALIS_STATUS_OK);
        // Fatal on a wrong size, because the loop below indexes both records.
        ASSERT_EQ(session.batch_results.size(), 2u);
        size_t refused = 0;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(session.batch_results[i].status, c.statuses[i]) << i;
            if (c.statuses[i] != AURALIS_STATUS_INPUT_TOO_LONG) continue;
            ++refused;
            const std::string line = "moss run_batch: utterance " + std::to_string(i) + " too long — ";
            EXPECT_TRUE(log.has(auralis::kLogError, line)) << "the batch names the clip: " << log.all();
        }
        // Counting the shorter phrase also catches a second message in other words, such as one
        // from a clip that was tried again by itself.
        EXPECT_EQ(log.count("too long"), refused) << "one line a clip: " << log.all();
        // The cache message stands for a real batch: with one clip left the batch is still made,
        // with none left no cache may be made.
        EXPECT_EQ(log.has("batched KV cache made for"), c.batched);
    }
}

TEST(MossBatch, EachClipStopsForItsOwnReason) {
    const bc::Clips clips{&kShort, &kMedium};
    // End-of-stream is the first token here, so an empty text with an OK status is the right
    // record, not a failure.
    mf::Loaded silent(mf::forced_description(mf::silent_chain()));
    bc::expect_every_record(silent.session(), clips, default_params(), AURALIS_STATUS_OK, "");
    mf::Loaded cycling(mf::forced_description(mf::cycling_chain()));
    // The repetition is reported in each clip's record while the call returns OK.
    ASSERT_EQ(bc::run_batch(cycling.session(), clips, default_params()), AURALIS_STATUS_OK);
    for (const auralis_batch_result& r : session_of(cycling).batch_results) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OUTPUT_REPETITION);
        // rfind from position 0 tests for a prefix. Only the start of the text is checked, as the
        // length kept after a repetition is not what this test is about.
        EXPECT_EQ(r.text.rfind("Hello.", 0), 0u) << r.text;
    }
    // Besides the two records, the session's own flag has to show that output was cut.
    EXPECT_TRUE(session_of(cycling).truncated);
}

TEST(MossBatch, RunsClipByClipForOneClipUnfusedAttentionOrAPromptOverThePrefillChunk) {
    struct Case {
        const char* what;
        bool flash;
        const char* chunk;
        bc::Clips clips;
    };
    // Each case breaks one condition for batching and keeps the others. The chunk of 9 lies
    // between the two prompts, 8 and 11 tokens, so a single clip over the chunk is enough to send
    // both through single runs.
    const Case cases[] = {{"one clip", true, "", {&kMedium}},
                          {"unfused attention", false, "", {&kShort, &kMedium}},
                          {"a prompt over the prefill chunk", true, "9", {&kShort, &kMedium}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the model is loaded and restored at the end of the pass, so one case's chunk
        // size does not reach the next.
        log_capture::ScopedEnv chunk("AURALIS_PREFILL_CHUNK", c.chunk);
        mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
        // Replaces whatever attention the session chose at load, so it must come after the load
        // and before the run.
        session_of(loaded).flash_dec = c.flash;
        bc::expect_run_one_by_one(loaded.session(), c.clips, default_params());
    }
}

TEST(MossBatch, HotwordsThatNeedEachClipsOwnBudgetRunTheClipsOneByOne) {
    const char* const terms[] = {"GitHub", "PyTorch"};
    auralis_run_params params = default_params();
    // The parameters only point at the array of terms, so the array has to live until the last
    // run.
    params.vocabulary = terms;
    params.n_vocabulary = 2;
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
    std::vector<int32_t> suffix;
    int32_t kept = 0;
    // With a budget of 100000 nothing has to be dropped, so kept comes back at its full value and
    // the context below can be sized from it.
    ASSERT_EQ(auralis::moss::moss_hotword_prompt(model_of(loaded), &params, 100000, suffix, kept), AURALIS_STATUS_OK);
    // All hotwords fit beside the short clip's 8 prompt tokens, not beside
    // the medium clip's 11: that one's own run keeps fewer.
    MossSession& session = session_of(loaded);
    // Set after the load because it depends on kept. The medium clip would need 256 + 11 + kept,
    // three positions more than there are.
    session.n_ctx = 256 + 8 + kept;
    bc::expect_run_one_by_one(loaded.session(), {&kShort, &kMedium}, params);
    // Run again to read the statuses: a clip that has to give up hotwords still succeeds.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kShort, &kMedium}, params), AURALIS_STATUS_OK);
    for (const auralis_batch_result& r : session.batch_results) EXPECT_EQ(r.status, AURALIS_STATUS_OK);
}

TEST(MossBatch, KeepsTheBatchedCacheForTheSameShapeAndSharesItsTimings) {
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
    // A single run first, so that the session holds a single-run cache whose buffer can be
    // compared at the end.
    ASSERT_EQ(loaded.run(kShort, default_params()), AURALIS_STATUS_OK);
    MossSession& session = session_of(loaded);
    const ggml_backend_buffer_t single = session.kv.buffer;
    log_capture::LogCapture log;
    const auto made = [&log] { return log.count("moss run_batch: batched KV cache made for"); };
    // The missing clip still counts for the shape: this call has three places but two clips to
    // decode.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kShort, nullptr, &kMedium}, default_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 1u);
    EXPECT_EQ(session.kv_batched.positions, 1024);
    // A reference to the session's own records, which the next call replaces, so all reads through
    // it come before that call.
    const auto& r = session.batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].raw_text, kTagged);
    EXPECT_GT(r[0].decode_us, 0);
    // Clips decoded together carry the same times, while the missing clip between them keeps a
    // decode time of zero.
    EXPECT_EQ(r[0].encode_us, r[2].encode_us);
    EXPECT_EQ(r[0].decode_us, r[2].decode_us);
    EXPECT_EQ(r[1].decode_us, 0);
    // Three places again, now all filled and with a longer clip, and the cache is reused. The
    // shape therefore does not depend on how many of the places hold a clip.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kMedium, &kShort, &kLong}, default_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 1u) << "the same shape made its cache again";
    // Two places make a new cache, although the first call also had just two clips to decode.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kShort, &kMedium}, default_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 2u);
    EXPECT_EQ(session.batch_results.size(), 2u) << "a call's records replace the last call's";
    // Making and replacing batched caches must leave the single-run cache where it was.
    EXPECT_EQ(session.kv.buffer, single);
}

TEST(MossBatch, AnAbortWhileEncodingOrDecodingEndsTheBatch) {
    // Asked before each clip and each of its chunks, then before each step.
    for (int stop_at : {3, 6}) {
        SCOPED_TRACE(stop_at);
        // Two clips of one chunk each ask 2 + 2 = 4 times while encoding, so the 3rd question
        // falls in the second clip's encoding and the 6th comes after all encoding. The cycling
        // chain has no end-of-stream, so decoding is still going on at the 6th.
        mf::Loaded loaded(mf::forced_description(mf::cycling_chain()));
        bc::expect_abort_ends_batch(loaded.session(), {&kShort, &kMedium}, stop_at);
    }
}

TEST(MossBatch, RefusesBadArguments) {
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
    bc::expect_refuses_bad_arguments(auralis::moss_run_batch, loaded.session(), kShort);
}

}  // namespace
