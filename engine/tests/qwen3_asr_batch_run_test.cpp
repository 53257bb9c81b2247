// Batched Qwen3-ASR runs of forced-output model files through the runtime's
// batch path on the CPU: every clip's record equals its own single run, for
// clips of different lengths, with and without a language; missing clips
// and clips the context cannot hold keep their own status; the cases that
// run the clips one by one; a language that cannot be hinted, an abort and
// the batched cache kept from call to call.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "qwen3_asr_fixture.h"
#include "qwen3_asr_session_helpers.h"

namespace {

namespace qf = qwen3_asr_fixture;
using auralis::qwen3_asr::QwenAsrSession;
using qf::batch_results;
using qf::model_of;
using qf::run_batch;
using qf::samples_for_tokens;
using qf::session_of;

// The line the batched path logs when it makes its cache.
constexpr const char* kBatchedCacheLine = "qwen3_asr run_batch: batched KV cache made for";

// What a single run of the clip leaves, as a batch record.
auralis_batch_result single(qf::Loaded& loaded, const std::vector<float>* clip, const char* language) {
    // A null or empty clip is not run at all; the expected record is a default one that carries
    // only the INVALID_ARGUMENT status.
    if (clip == nullptr || clip->empty()) {
        auralis_batch_result empty;
        empty.status = AURALIS_STATUS_INVALID_ARGUMENT;
        return empty;
    }
    const auralis_status status = loaded.run(*clip, language);
    // The snapshot reads what the run left in the session, so it has to be taken before another
    // run on it.
    return auralis::snapshot_result(session_of(loaded), status);
}

void expect_same(const auralis_batch_result& got, const auralis_batch_result& want, size_t clip) {
    SCOPED_TRACE(testing::Message() << "clip " << clip);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw_text);
    EXPECT_EQ(got.language, want.language);
    EXPECT_EQ(got.valid, want.valid);
    // Ends the comparison on a mismatch, as the loop below indexes both lists with the same s.
    ASSERT_EQ(got.segments.size(), want.segments.size());
    for (size_t s = 0; s < got.segments.size(); ++s) {
        EXPECT_EQ(got.segments[s].text, want.segments[s].text);
        EXPECT_EQ(got.segments[s].start_ms, want.segments[s].start_ms);
        EXPECT_EQ(got.segments[s].end_ms, want.segments[s].end_ms);
    }
}

// Runs the batch, then every clip alone on the same session, and compares.
void expect_batch_equals_single_runs(qf::Loaded& loaded, const std::vector<const std::vector<float>*>& clips,
                                     const char* language) {
    ASSERT_EQ(run_batch(loaded, clips, language), AURALIS_STATUS_OK);
    // Taken as a copy, so the records compared below do not depend on what the single runs do to
    // the session.
    const std::vector<auralis_batch_result> batched = batch_results(loaded);
    ASSERT_EQ(batched.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) expect_same(batched[i], single(loaded, clips[i], language), i);
}

// 8000, 16000 and 36800 samples, which is 0.5 s, 1 s and 2.3 s at 16 kHz. They live at file scope,
// so the test cases can hold their addresses.
const std::vector<float> kHalfSecond = qf::clip(8000), kOneSecond = qf::clip(16000), kLonger = qf::clip(36800);

// Compares whole records of a batch with single runs on the same session, over a changed clip
// order, a language hint and gaps in the batch.
TEST(Qwen3AsrBatchRun, EveryClipGetsTheRecordOfItsOwnRun) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    struct Case {
        const char* what;
        std::vector<const std::vector<float>*> clips;
        const char* language;
        // `n` counts the clips handed in and `valid` the ones decoded: five clips, of which one is
        // null and one empty, give n=5 valid=3.
        const char* perf_line;
    };
    const std::vector<float> none;
    const std::vector<Case> cases = {
        {"mixed lengths", {&kHalfSecond, &kOneSecond, &kLonger}, nullptr, "n=3 valid=3"},
        {"mixed lengths with a language", {&kLonger, &kHalfSecond, &kOneSecond}, "en", "n=3 valid=3"},
        {"a missing clip and one of no samples between decoded ones",
         {&kOneSecond, nullptr, &kHalfSecond, &none, &kLonger},
         nullptr,
         "n=5 valid=3"},
    };
    // Makes the run log the debug line with the counts that is looked for below.
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::LogCapture log;
        expect_batch_equals_single_runs(loaded, c.clips, c.language);
        // Pins the actual text, since two records that were both empty would also compare equal.
        EXPECT_EQ(batch_results(loaded)[0].text, " hi");
        // Equal records alone would not show which path ran, because clips run one by one give the
        // same ones. This line shows that the batched path served them.
        EXPECT_TRUE(log.has(auralis::kLogDebug, std::string("qwen3_asr run_batch: ") + c.perf_line))
            << "not batched: " << log.all();
    }
}

// A context of 300 tokens holds the two short clips but not the one of 50 audio tokens. With 15
// prompt tokens that clip takes 65, and the logged need of 321 leaves 256 for output, where only
// 235 remain.
TEST(Qwen3AsrBatchRun, AClipTooLongForTheContextIsRefusedBeforeTheEncoderAndTheOthersDecode) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()), AURALIS_BACKEND_CPU, 300);
    const std::vector<float> long_clip = qf::clip(samples_for_tokens(model_of(loaded), 50));
    log_capture::LogCapture log;
    // The call itself succeeds; the refusal is found only in the record of the clip concerned.
    ASSERT_EQ(run_batch(loaded, {&kHalfSecond, &long_clip, &kOneSecond}), AURALIS_STATUS_OK);
    EXPECT_TRUE(
        log.has(auralis::kLogError,
                "qwen3_asr run_batch: utterance 1 too long — 50 audio + 15 prompt tokens leave no room for output "
                "within the 300-token context (need 321)."))
        << log.all();
    const std::vector<auralis_batch_result>& r = batch_results(loaded);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].status, AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_FALSE(r[1].valid);
    // The neighbours on both sides of the refused clip must keep their own places in the results,
    // so index 1 is not closed up.
    for (size_t i : {size_t{0}, size_t{2}}) {
        EXPECT_EQ(r[i].status, AURALIS_STATUS_OK) << i;
        EXPECT_EQ(r[i].text, " hi") << i;
    }
}

// Repetition is reported in each record while the call returns OK, and the session is marked
// truncated. The silent model is the counterpart: an empty answer is a normal result and sets no
// mark.
TEST(Qwen3AsrBatchRun, AnAnswerThatRepeatsIsCutAndMarked) {
    qf::Loaded loaded(qf::forced_description(qf::cycling_chain()));
    ASSERT_EQ(run_batch(loaded, {&kHalfSecond, &kOneSecond}), AURALIS_STATUS_OK);
    for (const auralis_batch_result& r : batch_results(loaded)) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OUTPUT_REPETITION);
        EXPECT_EQ(r.text, " hi hello");
    }
    EXPECT_TRUE(session_of(loaded).truncated);
    qf::Loaded silent(qf::forced_description(qf::silent_chain()));
    ASSERT_EQ(run_batch(silent, {&kHalfSecond, &kOneSecond}), AURALIS_STATUS_OK);
    for (const auralis_batch_result& r : batch_results(silent)) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OK);
        EXPECT_EQ(r.text, "");
    }
    EXPECT_FALSE(session_of(silent).truncated);
}

// Each case must avoid the batched cache and still return the records of single runs, including
// the status when the context is too small.
TEST(Qwen3AsrBatchRun, RunsTheClipsOneByOneWhenTheBatchedGraphsCannotServe) {
    struct Case {
        const char* what;
        std::vector<const std::vector<float>*> clips;
        const char* no_flash;  // AURALIS_NO_FLASH while the session is made
        int32_t n_ctx;
        const char* context;
    };
    // One 'a' repeated 400 times, used as the prompt against a context of only 300 tokens.
    const std::string long_context(400, 'a');
    const std::vector<Case> cases = {
        {"one clip", {&kOneSecond}, "", 0, nullptr},
        {"no fused attention", {&kHalfSecond, &kOneSecond}, "1", 0, nullptr},
        {"a system turn that does not fit beside the longest clip",
         {&kHalfSecond, &kLonger},
         "",
         300,
         long_context.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before `loaded`, so the variable is already in place when the session reads it.
        log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH", c.no_flash);
        qf::Loaded loaded(qf::forced_description(qf::hi_chain()), AURALIS_BACKEND_CPU, c.n_ctx);
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        rp.prompt = c.context;
        log_capture::LogCapture log;
        ASSERT_EQ(run_batch(loaded, c.clips, nullptr, &rp), AURALIS_STATUS_OK);
        // The batched path logs this line when it makes its cache. The session is new in each
        // case, so its absence cannot come from a cache kept from an earlier batch.
        EXPECT_FALSE(log.has(kBatchedCacheLine)) << log.all();
        const std::vector<auralis_batch_result> batched = batch_results(loaded);
        ASSERT_EQ(batched.size(), c.clips.size());
        for (size_t i = 0; i < c.clips.size(); ++i) {
            // Calls auralis_run directly, not single(), because the same run parameters with their
            // prompt have to be passed. The clips in these cases are non-null, so they can be
            // dereferenced.
            const auralis_status status =
                auralis_run(loaded.session(), c.clips[i]->data(), int32_t(c.clips[i]->size()), &rp);
            expect_same(batched[i], auralis::snapshot_result(session_of(loaded), status), i);
        }
    }
}

// A language problem concerns the whole call, not one clip, so the call itself fails and leaves no
// records. The code is matched by case: "en" is accepted in the tests above, "EN" is not.
TEST(Qwen3AsrBatchRun, ALanguageThatCannotBeHintedEndsTheBatch) {
    // A code outside the table, or a tokenizer that cannot write the hint.
    const struct {
        const char* what;
        const char* language;
        bool merges;
        const char* line;
    } cases[] = {
        {"an unknown code", "EN", true, "qwen3_asr: no canonical publisher name for language=\"EN\""},
        {"no merges", "en", false, "qwen3_asr: tokenizer missing encoder (merges unavailable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::ModelSpec description = qf::forced_description(qf::hi_chain());
        if (!c.merges) description.erase("tokenizer.ggml.merges");
        qf::Loaded loaded(description);
        // A model without merges still loads; the lack shows only once a hint has to be written.
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        log_capture::LogCapture log;
        EXPECT_EQ(run_batch(loaded, {&kHalfSecond, &kOneSecond}, c.language), AURALIS_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.has(auralis::kLogError, c.line)) << log.all();
        EXPECT_TRUE(batch_results(loaded).empty());
    }
}

// The callback asks for the abort on its third call. The count still being 3 afterwards shows that
// the run stops at once and does not ask again.
TEST(Qwen3AsrBatchRun, AnAbortDuringTheDecodeEndsTheBatchWithoutRecords) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    struct Counter {
        int asked = 0;
    } counter;
    QwenAsrSession& session = session_of(loaded);
    session.abort_user_data = &counter;
    // Captures nothing and reaches the counter through `abort_user_data`, which is why that is set
    // as well.
    session.abort_cb = [](void* data) { return ++static_cast<Counter*>(data)->asked == 3; };
    EXPECT_EQ(run_batch(loaded, {&kHalfSecond, &kOneSecond}), AURALIS_STATUS_ABORTED);
    EXPECT_EQ(counter.asked, 3);
    EXPECT_TRUE(session.aborted);
    EXPECT_TRUE(batch_results(loaded).empty());
}

// The number of sequences decides here: two clips in swapped order reuse the cache, a third clip
// makes a new one. The log count runs over all calls, so it goes from 1 to 2.
TEST(Qwen3AsrBatchRun, KeepsItsCacheForTheSameShapeAndMakesItAnewForAnother) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    log_capture::LogCapture log;
    ASSERT_EQ(run_batch(loaded, {&kHalfSecond, &kOneSecond}), AURALIS_STATUS_OK);
    ASSERT_EQ(run_batch(loaded, {&kOneSecond, &kHalfSecond}), AURALIS_STATUS_OK);
    EXPECT_EQ(log.count(kBatchedCacheLine), 1u) << log.all();
    EXPECT_EQ(session_of(loaded).kv_batched.sequences, 2);
    ASSERT_EQ(run_batch(loaded, {&kOneSecond, &kHalfSecond, &kLonger}), AURALIS_STATUS_OK);
    EXPECT_EQ(log.count(kBatchedCacheLine), 2u) << log.all();
    EXPECT_EQ(session_of(loaded).kv_batched.sequences, 3);
    ASSERT_EQ(batch_results(loaded).size(), 3u);
    // Going from three clips back to two checks that no third record is left over.
    ASSERT_EQ(run_batch(loaded, {&kOneSecond, &kHalfSecond}), AURALIS_STATUS_OK);
    EXPECT_EQ(batch_results(loaded).size(), 2u) << "a call's records replace the last call's";
}

}  // namespace
