// The stream calls and the batched run through the architecture record: the
// one stream state rule (a table of call sequences), what the hooks are
// spared (bad arguments, short records, unknown extensions), and the
// progress record the hooks fill from the session's counters.
#include "runtime/stream_path.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auralis.h"
#include "runtime/model.h"
#include "runtime/run_path.h"
#include "runtime/session.h"

namespace {

constexpr uint32_t kStreamTag = 0x54534554;  // "TEST"

// The shared notebook of the fake hooks: a test arms the next answer here, makes a call, then
// reads which hooks ran and what they were given.
struct Hooks {
    // What the next hook call answers.
    auralis_status answer = AURALIS_STATUS_OK;
    // What the hooks saw.
    int validates = 0;
    int begins = 0;
    int feeds = 0;
    int finishes = 0;
    int resets = 0;
    int runs = 0;
    int batches = 0;
    int run_ends = 0;
    // Held by value, so a test can inspect the record after the call that passed it has returned.
    auralis_run_params params{};
    // Starts at -1 so that a recorded 0 proves an empty feed reached the hook.
    int32_t fed_samples = -1;
    // Starts at a size no test here sets up, so that a 0 can only come from the batch hook.
    size_t batch_results_seen = 99;
};

// The operations table holds plain function pointers with no place for test state, so the hooks
// reach their record through this single static instance.
Hooks& hooks() {
    static Hooks instance;
    return instance;
}

// An armed status is given out once and then falls back to OK, so a planned failure hits one hook
// call and not those after it.
auralis_status answer() {
    const auralis_status status = hooks().answer;
    hooks().answer = AURALIS_STATUS_OK;
    return status;
}

struct StreamSession : auralis_session {
    void on_run_end() override { ++hooks().run_ends; }
};

// Reads params without a null check: the tests pass null parameters to the stream calls, so the
// layer under test has to hand its hooks a complete record even then.
auralis_status validate(auralis_session*, const auralis_run_params* params, const auralis_stream_params*) {
    ++hooks().validates;
    hooks().params = *params;
    return answer();
}
auralis_status begin(auralis_session*, const auralis_run_params* params, const auralis_stream_params*) {
    ++hooks().begins;
    hooks().params = *params;
    return answer();
}
auralis_status feed(auralis_session*, const float*, int32_t n_samples, auralis_stream_progress*) {
    ++hooks().feeds;
    hooks().fed_samples = n_samples;
    return answer();
}
auralis_status finish(auralis_session*, auralis_stream_progress*) {
    ++hooks().finishes;
    return answer();
}
void reset(auralis_session*) { ++hooks().resets; }
auralis_status run(auralis_session*, const float*, int32_t, const auralis_run_params*) {
    ++hooks().runs;
    return answer();
}
// Notes how many batch results the session holds on entry, which shows whether the old ones were
// cleared before the hook was called.
auralis_status run_batch(auralis_session* session, const float* const*, const int32_t*, int32_t,
                         const auralis_run_params* params) {
    ++hooks().batches;
    hooks().params = *params;
    hooks().batch_results_seen = session->batch_results.size();
    return answer();
}
// Both the kind and the tag must match, so an extension with a foreign tag is turned away.
bool accepts(const auralis_model*, int32_t kind, uint32_t tag) {
    return kind == auralis::kExtensionStream && tag == kStreamTag;
}

const auralis::arch_ops kStreaming{
    .name = "streaming",
    .run = &run,
    .run_batch = &run_batch,
    .stream_validate = &validate,
    .stream_begin = &begin,
    .stream_feed = &feed,
    .stream_finish = &finish,
    .stream_reset = &reset,
    .accepts_extension = &accepts,
};
// Only run is set. The stream and batch entries stay empty, which the calls report as not
// implemented.
const auralis::arch_ops kOffline{.name = "offline", .run = &run};

class StreamPathTest : public ::testing::Test {
protected:
    // The hook record is static and outlives each test, so it is reset here; otherwise counts and
    // armed answers would carry over from one test to the next.
    StreamPathTest() {
        hooks() = Hooks{};
        model_.ops = &kStreaming;
        model_.roles = AURALIS_ROLE_ASR;
        session_.model = &model_;
    }
    // Owned through pointers: the bases' destructors may throw, a test's may not.
    std::unique_ptr<auralis_model> model_owner_ = std::make_unique<auralis_model>();
    // Declared after the model, so it is destroyed before it and its model pointer stays valid for
    // its whole life.
    std::unique_ptr<StreamSession> session_owner_ = std::make_unique<StreamSession>();
    // The two references must follow the owners in declaration order, because members are
    // initialized in that order.
    auralis_model& model_ = *model_owner_;
    StreamSession& session_ = *session_owner_;
    std::vector<float> pcm_ = std::vector<float>(160, 0.0f);
};

enum class Call { kValidate, kBegin, kFeed, kFinish, kReset, kRun, kBatch };

// One call in a sequence, with the status and the open or closed state expected after it.
struct Step {
    Call call;
    auralis_status status;  // what the call gives
    bool open_after;
    // Armed before the call. A row whose hook should fail names the same status twice, once as the
    // expected result and once as this answer.
    auralis_status hook_answer = AURALIS_STATUS_OK;
};

// Each table row plays a sequence of calls on the same session and checks status and state after
// every step, so a wrong transition is reported at the step that caused it.
TEST_F(StreamPathTest, OneStreamStateRule) {
    using enum Call;
    constexpr auralis_status kOk = AURALIS_STATUS_OK, kInvalid = AURALIS_STATUS_INVALID_ARGUMENT;
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"feed and finish need a begin", {{kFeed, kInvalid, false}, {kFinish, kInvalid, false}, {kRun, kOk, false}}},
        {"a stream's life",
         {{kBegin, kOk, true},
          {kFeed, kOk, true},
          {kRun, kInvalid, true},
          {kBatch, kInvalid, true},
          {kFeed, kOk, true},
          {kFinish, kOk, false},
          {kFeed, kInvalid, false},
          {kFinish, kInvalid, false},
          {kRun, kOk, false},
          {kBatch, kOk, false}}},
        {"a failed begin leaves the stream closed",
         {{kBegin, AURALIS_STATUS_BACKEND_ERROR, false, AURALIS_STATUS_BACKEND_ERROR},
          {kFeed, kInvalid, false},
          {kBegin, kOk, true},
          {kBegin, AURALIS_STATUS_OUT_OF_MEMORY, false, AURALIS_STATUS_OUT_OF_MEMORY},
          {kFeed, kInvalid, false}}},
        {"a begin on an open stream starts the next", {{kBegin, kOk, true}, {kBegin, kOk, true}, {kFeed, kOk, true}}},
        {"reset closes, on an open or a closed stream",
         {{kBegin, kOk, true},
          {kReset, kOk, false},
          {kFeed, kInvalid, false},
          {kRun, kOk, false},
          {kReset, kOk, false}}},
        {"finish closes even when it fails",
         {{kBegin, kOk, true},
          {kFinish, AURALIS_STATUS_ABORTED, false, AURALIS_STATUS_ABORTED},
          {kFinish, kInvalid, false}}},
        {"a failed feed keeps the stream open",
         {{kBegin, kOk, true},
          {kFeed, AURALIS_STATUS_BACKEND_ERROR, true, AURALIS_STATUS_BACKEND_ERROR},
          {kFinish, kOk, false}}},
        {"validate changes nothing",
         {{kValidate, kOk, false},
          {kFeed, kInvalid, false},
          {kBegin, kOk, true},
          {kValidate, kInvalid, true, kInvalid},
          {kFeed, kOk, true}}},
    };
    for (const auto& c : cases) {
        // The cases share one session and some end with the stream open, so each starts again from
        // closed.
        session_.stream_state = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const std::string where = std::string(c.what) + ", step " + std::to_string(i);
            hooks().answer = step.hook_answer;
            const float* clip = pcm_.data();
            const int32_t count = int32_t(pcm_.size());
            // Reset returns nothing, so its steps keep this OK, which is what their rows expect.
            auralis_status status = AURALIS_STATUS_OK;
            switch (step.call) {
                case kValidate: status = auralis::stream_validate(&session_, nullptr, nullptr); break;
                case kBegin: status = auralis::stream_begin(&session_, nullptr, nullptr); break;
                case kFeed: status = auralis::stream_feed(&session_, clip, count, nullptr); break;
                case kFinish: status = auralis::stream_finish(&session_, nullptr); break;
                case kReset: auralis::stream_reset(&session_); break;
                case kRun: status = auralis_run(&session_, clip, count, nullptr); break;
                // The batch call takes arrays of clips and counts; the addresses of the two locals
                // serve as arrays of length one.
                case kBatch: status = auralis::run_batch_core(&session_, &clip, &count, 1, nullptr); break;
            }
            EXPECT_EQ(status, step.status) << where;
            EXPECT_EQ(session_.stream_state == 1, step.open_after) << where;
            // A call refused before its hook leaves the armed answer unused, and reset never takes
            // one; clearing it keeps it out of the next step.
            hooks().answer = AURALIS_STATUS_OK;
        }
    }
}

TEST_F(StreamPathTest, WhatTheHooksAreSpared) {
    // A run-parameters record of the first published size reaches the hooks
    // as a complete record with the defaults after it.
    auralis_run_params old_caller;
    auralis_run_params_init(&old_caller);
    // The record is filled in full but declares only the minimum size, so what lies beyond that
    // size must be taken from the defaults and not from the caller's memory.
    old_caller.struct_size = AURALIS_RUN_PARAMS_MIN_SIZE;
    old_caller.language = "de";
    old_caller.vocabulary = reinterpret_cast<const char* const*>(0x1);  // past the caller's size: never read
    ASSERT_EQ(auralis::stream_begin(&session_, &old_caller, nullptr), AURALIS_STATUS_OK);
    // The caller's size is passed on unchanged, although the record the hook receives is complete.
    EXPECT_EQ(hooks().params.struct_size, AURALIS_RUN_PARAMS_MIN_SIZE);
    EXPECT_STREQ(hooks().params.language, "de");
    // Null here shows that the bogus pointer was replaced by the default and not copied.
    EXPECT_EQ(hooks().params.vocabulary, nullptr);
    EXPECT_EQ(hooks().params.arch_option, -1);

    auralis_run_params too_short = old_caller;
    // The other fields are still valid, so the size alone is what gets this record refused.
    too_short.struct_size = 40;
    auralis_run_params bad_task;
    auralis_run_params_init(&bad_task);
    bad_task.task = 7;
    // The first word is the size the extension declares, the second its tag. Eight bytes cover
    // only the first word, so the tag lies outside the declared size and the extension has to be
    // refused before the tag counts.
    uint64_t small_extension[2] = {8, kStreamTag};
    uint64_t foreign_extension[3] = {24, 0x4E524857, 0};  // "WHRN"
    // Three eight-byte words make the declared 24 bytes.
    uint64_t own_extension[3] = {24, kStreamTag, 0};
    const auralis_stream_params small{sizeof(auralis_stream_params), small_extension};
    const auralis_stream_params foreign{sizeof(auralis_stream_params), foreign_extension};
    const auralis_stream_params own{sizeof(auralis_stream_params), own_extension};
    const struct {
        const char* what;
        const auralis_run_params* params;
        const auralis_stream_params* stream;
        auralis_status status;
    } requests[] = {
        {"run parameters below the minimum", &too_short, nullptr, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {"a task that does not exist", &bad_task, nullptr, AURALIS_STATUS_INVALID_ARGUMENT},
        {"an extension too small for its head", nullptr, &small, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {"another architecture's extension", nullptr, &foreign, AURALIS_STATUS_INVALID_ARGUMENT},
        {"the architecture's own extension", nullptr, &own, AURALIS_STATUS_OK},
    };
    for (const auto& r : requests) {
        // The counts start at zero for each request, so the sum below belongs to this row alone.
        hooks().validates = hooks().begins = 0;
        const bool reaches = r.status == AURALIS_STATUS_OK;
        EXPECT_EQ(auralis::stream_validate(&session_, r.params, r.stream), r.status) << r.what;
        EXPECT_EQ(auralis::stream_begin(&session_, r.params, r.stream), r.status) << r.what;
        // An accepted request gives exactly one validate and one begin. A begin that also ran the
        // validate hook would make it three.
        EXPECT_EQ(hooks().validates + hooks().begins, reaches ? 2 : 0) << r.what;
        // The stream opened at the top of the test is still open when the first refused request
        // arrives, so this also shows that a refused begin closes an open stream.
        EXPECT_EQ(session_.stream_state == 1, reaches) << r.what;
    }

    ASSERT_EQ(auralis::stream_begin(&session_, nullptr, nullptr), AURALIS_STATUS_OK);
    // Only feeds made from here on count, and the two bad ones must leave this at zero.
    hooks().feeds = 0;
    EXPECT_EQ(auralis::stream_feed(&session_, pcm_.data(), -1, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // A null pointer is refused because samples are promised; with a count of 0 the same pointer
    // is accepted below and the hook still runs.
    EXPECT_EQ(auralis::stream_feed(&session_, nullptr, 16, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(hooks().feeds, 0);
    EXPECT_EQ(auralis::stream_feed(&session_, nullptr, 0, nullptr), AURALIS_STATUS_OK) << "an empty feed is a feed";
    EXPECT_EQ(hooks().fed_samples, 0);

    EXPECT_EQ(auralis::stream_validate(nullptr, nullptr, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::stream_begin(nullptr, nullptr, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::stream_feed(nullptr, pcm_.data(), 1, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::stream_finish(nullptr, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // There is no status to compare here; the call only has to return without touching the null
    // session.
    auralis::stream_reset(nullptr);

    // An architecture without stream hooks: every call says so, and nothing opens.
    model_.ops = &kOffline;
    // The stream is still open from the feeds above, so it is closed by hand before the calls that
    // must not open it.
    session_.stream_state = 0;
    EXPECT_EQ(auralis::stream_validate(&session_, nullptr, nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(auralis::stream_begin(&session_, nullptr, nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(auralis::stream_feed(&session_, pcm_.data(), 1, nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(auralis::stream_finish(&session_, nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);
    // Reset has no way to report a missing hook, so it must simply cope with an empty entry.
    auralis::stream_reset(&session_);
    EXPECT_EQ(session_.stream_state, 0);
}

TEST_F(StreamPathTest, BatchedRunThroughTheRecord) {
    const float* clips[2] = {pcm_.data(), pcm_.data()};
    const int32_t counts[2] = {160, 80};
    // Leftovers of an earlier batch: three results and a raised truncation flag, both of which
    // must be cleared before the hook runs.
    session_.batch_results.resize(3);
    session_.truncated = true;
    auralis_run_params old_caller;
    auralis_run_params_init(&old_caller);
    // Batches follow the same rule as streams: a short record is completed with defaults before
    // the hook sees it.
    old_caller.struct_size = AURALIS_RUN_PARAMS_MIN_SIZE;
    ASSERT_EQ(auralis::run_batch_core(&session_, clips, counts, 2, &old_caller), AURALIS_STATUS_OK);
    EXPECT_EQ(hooks().batch_results_seen, 0u) << "the previous batch's results are gone";
    EXPECT_FALSE(session_.truncated);
    EXPECT_EQ(hooks().params.arch_option, -1) << "the hook sees a complete record";
    EXPECT_EQ(hooks().run_ends, 1) << "the batch is ended as a run is";

    // The armed failure reaches the batch hook itself, so this batch has started and still needs
    // its end call.
    hooks().answer = AURALIS_STATUS_ABORTED;
    EXPECT_EQ(auralis::run_batch_core(&session_, clips, counts, 2, nullptr), AURALIS_STATUS_ABORTED);
    EXPECT_EQ(hooks().run_ends, 2) << "a failed batch is ended too";

    // Arguments refused before the hook. The answer is OK at this point, so the refusals can only
    // come from the checks around it.
    const struct {
        const char* what;
        const float* const* clips;
        const int32_t* counts;
        int32_t n;
        auralis_status status;
    } refused[] = {
        {"a negative count", clips, counts, -1, AURALIS_STATUS_INVALID_ARGUMENT},
        {"no clip array", nullptr, counts, 2, AURALIS_STATUS_INVALID_ARGUMENT},
        {"no count array", clips, nullptr, 2, AURALIS_STATUS_INVALID_ARGUMENT},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(auralis::run_batch_core(&session_, r.clips, r.counts, r.n, nullptr), r.status) << r.what;
    }
    EXPECT_EQ(auralis::run_batch_core(nullptr, clips, counts, 2, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    model_.ops = &kOffline;
    EXPECT_EQ(auralis::run_batch_core(&session_, clips, counts, 2, nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);
    // Two batches reached the hook, the successful one and the aborted one; none of the refused
    // calls adds to that.
    EXPECT_EQ(hooks().batches, 2);
    EXPECT_EQ(hooks().run_ends, 2) << "a refused batch never started";
}

TEST_F(StreamPathTest, ProgressComesFromTheCounters) {
    session_.stream_counters.revision = 4;
    session_.stream_counters.audio_received_us = 2'345'999;
    session_.stream_counters.audio_decoded_us = 1'000'500;
    auralis_stream_progress progress{};
    // A marker value, so that a fill which overwrites the size field is noticed.
    progress.struct_size = 12345;
    auralis::fill_stream_progress(session_, true, &progress);
    EXPECT_EQ(progress.struct_size, 12345u) << "the caller's size is not touched";
    EXPECT_TRUE(progress.updated);
    EXPECT_EQ(progress.revision, 4);
    // Microseconds are cut to whole milliseconds, not rounded: 2,345,999 gives 2345, where
    // rounding would give 2346.
    EXPECT_EQ(progress.audio_received_ms, 2345);
    EXPECT_EQ(progress.audio_decoded_ms, 1000);
    // 2,345,999 less 1,000,500 is 1,345,499 microseconds, cut to 1345 milliseconds.
    EXPECT_EQ(progress.lag_ms, 1345) << "the lag is taken from the microseconds, then truncated";
    // A caller may pass no progress record, and the fill must then do nothing.
    auralis::fill_stream_progress(session_, false, nullptr);

    auralis::reset_result(&session_);
    auralis::fill_stream_progress(session_, false, &progress);
    EXPECT_EQ(progress.revision, 0) << "a run's reset clears the counters";
    EXPECT_EQ(progress.lag_ms, 0);
}

}  // namespace
