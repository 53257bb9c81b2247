// Batched FunASR-Nano runs through the runtime's batch path on the CPU:
// every clip's record equals its own single run, for clips of different
// lengths, missing clips and clips the context cannot hold, on forced and
// random weights, with hotwords too; each clip's own stop; the cases that
// run the clips one by one (hotwords that do not fit beside a long clip
// among them); the batched cache kept while the batch keeps its shape; an
// abort while encoding and while decoding; bad arguments.
#include "arch/funasr_nano/funasr_nano_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_prompt.h"
#include "auralis.h"
#include "batch_comparison.h"
#include "funasr_nano_fixture.h"
#include "log_capture.h"

namespace {

namespace ff = funasr_nano_fixture;
namespace bc = batch_comparison;
using auralis::funasr_nano::FunAsrNanoModel;
using auralis::funasr_nano::FunAsrNanoSession;
using bc::default_params;

// The tests read the path a batch took from this log text: its presence shows that a batched cache
// was made and its count shows how often. It must stay in step with the message the runtime logs,
// or the checks for its absence would pass for the wrong reason.
constexpr const char* kBatchedCacheLine = "funasr_nano run_batch: batched KV cache made for";
// The audio tokens of one second; three seconds give more.
constexpr int32_t kOneSecondAudio = 3;

// Batches are passed as pointers to these vectors, so they live at namespace scope and outlast
// every call. At 16000 samples a second the lengths are one, two and three seconds.
const std::vector<float> kOneSecond = ff::clip(16000), kTwoSeconds = ff::clip(32000), kThreeSeconds = ff::clip(48000);
const char* const kTerms[] = {"apple", "banana", "cherry"};

// The cast is unchecked and holds because the fixture loads this architecture. The reference is
// mutable even from a const fixture, which lets tests change `n_ctx` and `flash` between runs.
FunAsrNanoSession& session_of(const ff::Loaded& loaded) { return *static_cast<FunAsrNanoSession*>(loaded.session()); }
const FunAsrNanoModel& model_of(const ff::Loaded& loaded) {
    return *static_cast<const FunAsrNanoModel*>(loaded.model());
}

auralis_run_params with_hotwords() {
    auralis_run_params rp = default_params();
    // The params borrow the array instead of owning the terms, so it has to outlive the returned
    // struct; the count below must match its length.
    rp.vocabulary = kTerms;
    rp.n_vocabulary = 3;
    return rp;
}

// A context that holds one second's prompt, with the whole hotword block of
// `params` when given, and its output exactly.
int32_t one_second_context(const FunAsrNanoModel& m, const auralis_run_params* params = nullptr) {
    auralis::PromptTokens hotwords;
    // The limit of 100000 is far above what these short lists need, so no term is dropped and the
    // size covers the full block. EXPECT is used because gtest's ASSERT macros cannot return from
    // a function that yields a value.
    EXPECT_EQ(auralis::funasr_nano::funasr_nano_hotword_context(m.vocabulary, params, 100000, "test", hotwords),
              AURALIS_STATUS_OK);
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    EXPECT_EQ(auralis::funasr_nano::funasr_nano_build_prompt(m.vocabulary, m.chat, hotwords.vocab_text, nullptr,
                                                             auralis::funasr_nano::funasr_nano_itn_enabled(m, params),
                                                             kOneSecondAudio, ids, prefix),
              AURALIS_STATUS_OK);
    // The prompt's tokens plus 256 positions for output. A prompt of 40 tokens, for example, gives
    // 296, and a context of 295 would already refuse the clip.
    return int32_t(ids.size()) + 256;
}

TEST(FunAsrNanoBatch, EveryClipGetsTheRecordOfItsOwnRun) {
    // An empty vector is a different input from a null pointer: the clip is present but has no
    // samples. One case below passes both.
    const std::vector<float> none;
    struct Case {
        const char* what;
        fixture::ModelSpec description;
        bool short_context;
        auralis_run_params params;
        bc::Clips clips;
    };
    // The order of lengths matters: the longest clip also stands in the middle or last, and the
    // one that is too long sits between two that fit, so a record stored under the wrong index
    // would show up.
    const Case cases[] = {
        {"mixed lengths",
         ff::forced_description(ff::hello_chain()),
         false,
         default_params(),
         {&kOneSecond, &kThreeSeconds, &kTwoSeconds}},
        {"random weights",
         ff::model_description(),
         false,
         default_params(),
         {&kTwoSeconds, &kOneSecond, &kThreeSeconds}},
        {"hotwords", ff::forced_description(ff::hello_chain()), false, with_hotwords(), {&kTwoSeconds, &kOneSecond}},
        {"a missing clip and one of no samples",
         ff::forced_description(ff::hello_chain()),
         false,
         default_params(),
         {&kTwoSeconds, nullptr, &none, &kOneSecond}},
        {"one clip too long for the context",
         ff::forced_description(ff::hello_chain()),
         true,
         default_params(),
         {&kOneSecond, &kThreeSeconds, &kOneSecond}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ff::Loaded loaded(c.description);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        // The size depends on the loaded vocabulary, so it can be set only after loading. Each
        // case loads its own model, which keeps this small context out of the others.
        if (c.short_context) session_of(loaded).n_ctx = one_second_context(model_of(loaded));
        bc::expect_decoded_together(loaded.session(), c.clips, c.params);
    }
}

TEST(FunAsrNanoBatch, ATooLongClipGetsItsOwnStatusAndAllTooLongMakeNoBatch) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    FunAsrNanoSession& session = session_of(loaded);
    const int32_t fits_one_second = one_second_context(model_of(loaded));
    struct Case {
        const char* what;
        int32_t n_ctx;
        std::vector<auralis_status> statuses;
        bool batched;
    };
    // The one-second clip needs exactly `fits_one_second` positions: with that many it is decoded
    // and the three-second clip is refused. With one fewer both are refused, no clip is left to
    // decode and no batched cache is made.
    const Case cases[] = {
        {"one too long", fits_one_second, {AURALIS_STATUS_INPUT_TOO_LONG, AURALIS_STATUS_OK}, true},
        {"all too long", fits_one_second - 1, {AURALIS_STATUS_INPUT_TOO_LONG, AURALIS_STATUS_INPUT_TOO_LONG}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session.n_ctx = c.n_ctx;
        log_capture::LogCapture log;
        // The call itself succeeds even when every clip is refused; the refusals are found in the
        // records.
        ASSERT_EQ(bc::run_batch(loaded.session(), {&kThreeSeconds, &kOneSecond}, default_params()), AURALIS_STATUS_OK);
        ASSERT_EQ(session.batch_results.size(), 2u);
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(session.batch_results[i].status, c.statuses[i]) << i;
        EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano run_batch: utterance 0 too long — ")) << log.all();
        EXPECT_EQ(log.has(kBatchedCacheLine), c.batched);
    }
}

TEST(FunAsrNanoBatch, EachClipStopsForItsOwnReason) {
    const bc::Clips clips{&kOneSecond, &kTwoSeconds};
    // The forced answer is part of the model's weights, so each stop reason needs a model of its
    // own.
    ff::Loaded silent(ff::forced_description(ff::silent_chain()));
    bc::expect_every_record(silent.session(), clips, default_params(), AURALIS_STATUS_OK, "");
    ff::Loaded cycling(ff::forced_description(ff::cycling_chain()));
    bc::expect_every_record(cycling.session(), clips, default_params(), AURALIS_STATUS_OUTPUT_REPETITION,
                            " hello world");
}

TEST(FunAsrNanoBatch, RunsClipByClipForOneClipOrUnfusedAttention) {
    // The shared helper works for several session types, so it is handed this function to switch
    // the fused attention on and off.
    const auto use_fused_attention = [](ff::Loaded& loaded, bool on) { session_of(loaded).flash = on; };
    bc::expect_one_clip_or_unfused_attention_runs_one_by_one<ff::Loaded>(
        ff::forced_description(ff::hello_chain()), use_fused_attention, kOneSecond, kTwoSeconds, with_hotwords());
}

TEST(FunAsrNanoBatch, HotwordsThatDoNotFitBesideALongClipRunTheClipsOneByOne) {
    // Two long terms: a long clip's own run keeps only the first, which
    // leaves room for its output; beside the whole block it could not fit.
    const std::string first(100, 'q'), second(100, 'z');
    // These pointers borrow from the two strings above, which must stay alive and unchanged
    // through both batch calls.
    const char* const terms[] = {first.c_str(), second.c_str()};
    auralis_run_params params = default_params();
    params.vocabulary = terms;
    params.n_vocabulary = 2;
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    FunAsrNanoSession& session = session_of(loaded);
    // Sized for one second of audio beside both terms. The 30-second clip fits only if dropping
    // the second term frees at least the positions its extra audio takes, so the term lengths and
    // the clip length have to be changed together.
    session.n_ctx = one_second_context(model_of(loaded), &params);
    const std::vector<float> long_clip = ff::clip(30 * 16000);
    bc::expect_run_one_by_one(loaded.session(), {&kOneSecond, &long_clip}, params);
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &long_clip}, params), AURALIS_STATUS_OK);
    for (const auralis_batch_result& r : session.batch_results) EXPECT_EQ(r.status, AURALIS_STATUS_OK);
}

TEST(FunAsrNanoBatch, KeepsTheBatchedCacheForTheSameShapeAndSharesItsTimings) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    // A single run comes first so that the session already holds its own cache; the last check
    // shows that the batches left that buffer in place.
    ASSERT_EQ(loaded.run(kOneSecond), AURALIS_STATUS_OK);
    FunAsrNanoSession& session = session_of(loaded);
    const ggml_backend_buffer_t single = session.kv.buffer;
    log_capture::LogCapture log;
    const auto made = [&log] { return log.count(kBatchedCacheLine); };
    // The missing clip counts towards the shape. This batch has three entries and two real clips,
    // yet the next one, with three real clips, keeps its cache, while the later batch of two makes
    // a new one.
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, nullptr, &kTwoSeconds}, default_params()),
              AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 1u);
    EXPECT_EQ(session.kv_batched.positions, 1024);
    // This refers to the session's own vector, so the timings are checked before the next batch
    // replaces the records.
    const auto& r = session.batch_results;
    ASSERT_EQ(r.size(), 3u);
    // Without this check the equal decode times below could both be zero. Clips decoded together
    // report the same times, and the missing clip reports no decode time.
    EXPECT_GT(r[0].decode_us, 0);
    EXPECT_EQ(r[0].encode_us, r[2].encode_us);
    EXPECT_EQ(r[0].decode_us, r[2].decode_us);
    EXPECT_EQ(r[1].decode_us, 0);
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kTwoSeconds, &kOneSecond, &kOneSecond}, default_params()),
              AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 1u) << "the same shape made its cache again";
    ASSERT_EQ(bc::run_batch(loaded.session(), {&kOneSecond, &kTwoSeconds}, default_params()), AURALIS_STATUS_OK);
    EXPECT_EQ(made(), 2u);
    EXPECT_EQ(session.batch_results.size(), 2u) << "a call's records replace the last call's";
    EXPECT_EQ(session.kv.buffer, single);
}

TEST(FunAsrNanoBatch, AnAbortWhileEncodingOrDecodingEndsTheBatch) {
    // The cycling answer has no end-of-stream, so decoding goes on until the repetition stop and
    // leaves steps in which to abort.
    bc::expect_aborts_while_encoding_or_decoding_end_the_batch<ff::Loaded>(ff::forced_description(ff::cycling_chain()),
                                                                           {&kOneSecond, &kTwoSeconds});
}

TEST(FunAsrNanoBatch, RefusesBadArguments) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    // The architecture's batch hook is passed itself, so the helper can call it without going
    // through the public function.
    bc::expect_refuses_bad_arguments(auralis::funasr_nano_run_batch, loaded.session(), kOneSecond);
}

}  // namespace
