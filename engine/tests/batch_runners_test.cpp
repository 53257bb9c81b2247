// The batch runners, reached the way they are in the engine: through the
// run_batch hook of an architecture record. The fake hooks finish each clip
// with a per-clip function whose outcome a table scripts by the clip's
// sample count; the tests read each clip's snapshot and the session after
// the batch.
#include "runtime/batch_runners.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "auralis.h"
#include "fake_architecture.h"

namespace {

// What the per-clip function does for a clip of a given sample count.
struct ClipOutcome {
    // The defaults also stand for any clip the script does not mention.
    auralis_status status = AURALIS_STATUS_OK;
    bool valid = true;
};

// The state shared by the tests and the fake hooks: a test writes the outcomes, totals and abort
// point before a batch, and the hooks record what they were given.
struct BatchScript {
    std::map<int32_t, ClipOutcome> outcomes;  // by sample count; absent = OK, valid
    // Times for the whole batch, which strided_batch hands to its runner to be divided among the
    // clips.
    int64_t total_encode_us = 0;
    int64_t total_frontend_us = 0;
    // The counter starts at 0 and goes up, so -1 is not reached and no abort happens.
    int abort_before_call = -1;  // the abort callback answers true on this call (0-based)
    int abort_calls = 0;
    std::vector<int32_t> seen_counts;
    std::vector<float> seen_first_samples;
};

// The hooks are plain function pointers with no room for test data, so they reach the script
// through this one instance. open() resets it.
BatchScript& batch() {
    static BatchScript instance;
    return instance;
}

// Compares the old count and then advances it: with abort_before_call 1, the first question gets
// false and the second true.
bool scripted_abort(void*) { return batch().abort_calls++ == batch().abort_before_call; }

// Leaves a result as an ordinary run would: its text names the clip.
auralis_status finish_clip(auralis_session* session, const float* samples, int32_t n_samples) {
    batch().seen_counts.push_back(n_samples);
    // Needs at least one sample, so the runner has to keep missing clips away from this function.
    batch().seen_first_samples.push_back(samples[0]);
    // Clips of equal sample count share an outcome. Asking count() first keeps the lookup from
    // inserting an entry for an unscripted clip.
    const ClipOutcome outcome = batch().outcomes.count(n_samples) ? batch().outcomes[n_samples] : ClipOutcome{};
    session->text = "clip " + std::to_string(n_samples);
    auralis_token token;
    token.id = n_samples;
    token.text = session->text;
    // Appends instead of replacing, so tokens left by the previous clip would show as a count of
    // 2; the runner must clear the session between clips.
    session->tokens.push_back(token);
    session->language = "en";
    session->timestamps = AURALIS_TIMESTAMPS_TOKEN;
    // Three different multiples of the count, so swapped time fields show: a clip of 100 samples
    // reports 100, 200 and 300.
    session->frontend_us = n_samples;
    session->encode_us = 2 * n_samples;
    session->decode_us = 3 * n_samples;
    session->valid = outcome.valid;
    // Set for this one status only. A clip ending in OUTPUT_REPETITION leaves the flag false here,
    // yet the batch is expected to report truncation, so the runner has to judge by the returned
    // status.
    session->truncated = outcome.status == AURALIS_STATUS_OUTPUT_TRUNCATED;
    return outcome.status;
}

auralis_status list_batch(auralis_session* session, const float* const* pcm, const int32_t* counts, int32_t n,
                          const auralis_run_params*) {
    return auralis::run_batch_list(session, pcm, counts, n, [session](const float* samples, int32_t n_samples) {
        return finish_clip(session, samples, n_samples);
    });
}

// Lays the clips out at the stride of the longest, as a batched front end
// would, and finishes them through the strided runner.
auralis_status strided_batch(auralis_session* session, const float* const* pcm, const int32_t* counts, int32_t n,
                             const auralis_run_params*) {
    // Starting at 1 keeps the stride positive for an empty batch.
    int32_t stride = 1;
    for (int32_t i = 0; i < n; ++i) stride = std::max(stride, counts[i]);
    // At least one clip's worth of room, so the runner gets a real base pointer even when n is 0.
    std::vector<float> packed(static_cast<size_t>(std::max(n, 1) * stride), 0.0f);
    // Clips of 100, 200 and 300 samples start at 0, 300 and 600, with zeros after the shorter
    // ones. Copying needs non-null samples and counts of 0 or more, so missing clips are tried on
    // the list runner only.
    for (int32_t i = 0; i < n; ++i) std::copy(pcm[i], pcm[i] + counts[i], packed.begin() + i * stride);
    // The runner passes an index and a pointer but no length; the index finds the clip's own
    // count, so the padding is not taken for samples.
    return auralis::run_batch_strided(
        session, n, packed.data(), stride, batch().total_encode_us, batch().total_frontend_us,
        [&](int32_t index, const float* samples) { return finish_clip(session, samples, counts[index]); });
}

// The name is the architecture string the tests give to open(). Both records share the fake load,
// context and run hooks and differ in run_batch alone.
const auralis::arch_ops kListArch{
    .name = "list_batch_asr",
    .load_model = &fake::load,
    .init_context = &fake::init_context,
    .run = &fake::run,
    .run_batch = &list_batch,
};
const auralis::arch_ops kStridedArch{
    .name = "strided_batch_asr",
    .load_model = &fake::load,
    .init_context = &fake::init_context,
    .run = &fake::run,
    .run_batch = &strided_batch,
};
// Static, because the table is built from a span, which points at this array without copying it.
const auralis::arch_ops* const kBatchRecords[] = {&kListArch, &kStridedArch};

// A clip as the test describes it: its sample count (0 or less for a
// missing clip) and whether its pointer is null.
struct Clip {
    int32_t count;
    // Null samples can go with a positive count, which makes the pointer alone the reason to
    // refuse the clip.
    bool null_samples = false;
};

class BatchRunnerTest : public fake::FakeArchTest {
protected:
    // Sessions go first because each points to its model. The fixture's architecture table is
    // still in scope here, as members are destroyed after TearDown.
    void TearDown() override {
        for (auralis_session* s : sessions_) auralis_session_free(s);
        for (auralis_model* m : models_) auralis_model_free(m);
    }

    auralis_session* open(const char* architecture) {
        // Wipes the script, so outcomes, totals and the abort point must be set after open(), not
        // before.
        batch() = BatchScript{};
        // The number of models opened so far gives each file its own name within a test.
        const std::string file = architecture + std::to_string(models_.size()) + ".gguf";
        auralis_model* model = load_ok(write_model(file, architecture));
        models_.push_back(model);
        auralis_session* session = nullptr;
        EXPECT_EQ(auralis_session_init(model, nullptr, &session), AURALIS_STATUS_OK);
        sessions_.push_back(session);
        return session;
    }

    // Runs the clips through the session's run_batch hook. Clip i's samples
    // all hold the value i + 1.
    auralis_status run_batch(auralis_session* session, const std::vector<Clip>& clips) {
        audio_.clear();
        std::vector<const float*> pcm;
        std::vector<int32_t> counts;
        for (size_t i = 0; i < clips.size(); ++i) {
            // Even a clip with a count of 0 or less gets one sample, so its pointer is valid and
            // only the count marks it as missing.
            audio_.emplace_back(static_cast<size_t>(std::max(clips[i].count, 1)), static_cast<float>(i + 1));
        }
        for (size_t i = 0; i < clips.size(); ++i) {
            pcm.push_back(clips[i].null_samples ? nullptr : audio_[i].data());
            counts.push_back(clips[i].count);
        }
        auralis_run_params params;
        auralis_run_params_init(&params);
        // Calls the record's hook directly, so the statuses and records the tests see come from
        // the hook and its runner.
        return session->model->ops->run_batch(session, pcm.data(), counts.data(), static_cast<int32_t>(clips.size()),
                                              &params);
    }

    // Plain numbers, to compare with the tables: 0 is OK, 1 a missing clip, 4 a load error, 8 a
    // backend error, 13 an abort, 18 truncated output and 19 repetition.
    static std::vector<int32_t> statuses(const auralis_session* session) {
        std::vector<int32_t> out;
        for (const auralis_batch_result& r : session->batch_results) out.push_back(r.status);
        return out;
    }

    // Declared before scope_, which refers to it, and therefore destroyed after it.
    auralis::ArchTable table_{std::span<const auralis::arch_ops* const>(kBatchRecords)};
    auralis::ScopedArchTable scope_{table_};
    std::vector<std::vector<float>> audio_;
    std::vector<auralis_model*> models_;
    std::vector<auralis_session*> sessions_;
};

TEST_F(BatchRunnerTest, ListRunnerKeepsOneResultPerClip) {
    const auralis_status kSoft = AURALIS_STATUS_OUTPUT_TRUNCATED;
    // A clip's own failure goes into its record and leaves the batch OK. An abort returned by a
    // clip is the exception: it becomes the batch's status, its record is still kept, and later
    // clips get none, so three clips aborted at the second give {0, 13}.
    const struct {
        const char* what;
        std::vector<Clip> clips;
        std::map<int32_t, ClipOutcome> outcomes;
        auralis_status status;
        std::vector<int32_t> clip_statuses;
        std::vector<std::string> texts;  // "" for a clip without a result
        // True if any clip stopped early, even when a later one did not: in "first clip truncated"
        // the second clip resets the session's own flag, so the runner must remember the first.
        bool truncated;
    } cases[] = {
        {"one clip", {{100}}, {}, AURALIS_STATUS_OK, {0}, {"clip 100"}, false},
        {"three clips",
         {{100}, {200}, {300}},
         {},
         AURALIS_STATUS_OK,
         {0, 0, 0},
         {"clip 100", "clip 200", "clip 300"},
         false},
        {"second clip has no samples",
         {{100}, {0}, {300}},
         {},
         AURALIS_STATUS_OK,
         {0, 1, 0},
         {"clip 100", "", "clip 300"},
         false},
        {"null samples and a negative count", {{100, true}, {-5}}, {}, AURALIS_STATUS_OK, {1, 1}, {"", ""}, false},
        {"a failing clip without a result",
         {{100}, {200}, {300}},
         {{200, {AURALIS_STATUS_GGUF_LOAD_ERROR, false}}},
         AURALIS_STATUS_OK,
         {0, 4, 0},
         {"clip 100", "", "clip 300"},
         false},
        {"a clip that succeeds without a valid flag",
         {{100}},
         {{100, {AURALIS_STATUS_OK, false}}},
         AURALIS_STATUS_OK,
         {0},
         {"clip 100"},
         false},
        {"a failing clip that left a result",
         {{100}, {200}},
         {{200, {AURALIS_STATUS_BACKEND_ERROR, true}}},
         AURALIS_STATUS_OK,
         {0, 8},
         {"clip 100", "clip 200"},
         false},
        {"first clip truncated",
         {{100}, {200}},
         {{100, {kSoft, true}}},
         AURALIS_STATUS_OK,
         {18, 0},
         {"clip 100", "clip 200"},
         true},
        {"a clip aborts the batch",
         {{100}, {200}, {300}},
         {{200, {AURALIS_STATUS_ABORTED, false}}},
         AURALIS_STATUS_ABORTED,
         {0, 13},
         {"clip 100", ""},
         false},
        {"truncated, then aborted",
         {{100}, {200}, {300}},
         {{100, {AURALIS_STATUS_OUTPUT_REPETITION, true}}, {200, {AURALIS_STATUS_ABORTED, true}}},
         AURALIS_STATUS_ABORTED,
         {19, 13},
         {"clip 100", "clip 200"},
         true},
        {"no clips", {}, {}, AURALIS_STATUS_OK, {}, {}, false},
    };
    for (const auto& c : cases) {
        auralis_session* session = open("list_batch_asr");
        // In the case with no clips no per-clip function runs to overwrite this, so the runner
        // itself has to clear it.
        session->truncated = true;  // left over from an earlier run
        batch().outcomes = c.outcomes;
        EXPECT_EQ(run_batch(session, c.clips), c.status) << c.what;
        EXPECT_EQ(statuses(session), c.clip_statuses) << c.what;
        ASSERT_EQ(session->batch_results.size(), c.texts.size()) << c.what;
        for (size_t i = 0; i < c.texts.size(); ++i) {
            const auralis_batch_result& r = session->batch_results[i];
            EXPECT_EQ(r.text, c.texts[i]) << c.what << ", clip " << i;
            // An empty text marks a clip that left no result; its tokens, language, timestamps and
            // times must then be blank too, not carried over from the clip before.
            const bool kept = !c.texts[i].empty();
            EXPECT_EQ(r.tokens.size(), kept ? 1u : 0u) << c.what << ", clip " << i;
            EXPECT_EQ(r.language, kept ? "en" : "") << c.what << ", clip " << i;
            EXPECT_EQ(r.timestamps, kept ? AURALIS_TIMESTAMPS_TOKEN : 0) << c.what << ", clip " << i;
            // A kept clip of 200 samples must show 200, 400 and 600; a clip without a result shows
            // zeros.
            const int64_t n = kept ? c.clips[i].count : 0;
            EXPECT_EQ(r.frontend_us, n) << c.what << ", clip " << i;
            EXPECT_EQ(r.encode_us, 2 * n) << c.what << ", clip " << i;
            EXPECT_EQ(r.decode_us, 3 * n) << c.what << ", clip " << i;
        }
        EXPECT_EQ(session->truncated, c.truncated) << c.what;
        for (size_t i = 0; i < batch().seen_counts.size(); ++i) {
            EXPECT_GT(batch().seen_counts[i], 0) << c.what << ": a missing clip reached the per-clip function";
        }
    }
}

// The ordinary result functions keep working after a batch and describe its last clip. One token,
// not two, shows that the first clip's result was cleared in between.
TEST_F(BatchRunnerTest, SessionHoldsTheLastClipsResult) {
    auralis_session* session = open("list_batch_asr");
    ASSERT_EQ(run_batch(session, {{100}, {200}}), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_result_text(session), "clip 200");
    EXPECT_EQ(auralis_result_n_tokens(session), 1);
    EXPECT_EQ(batch().seen_first_samples, (std::vector<float>{1.0f, 2.0f})) << "each clip gets its own samples";
}

// Each batch replaces the records of the one before on the same session, and an empty batch still
// clears them.
TEST_F(BatchRunnerTest, OneBatchsResultsDoNotLeakIntoTheNext) {
    for (const char* architecture : {"list_batch_asr", "strided_batch_asr"}) {
        auralis_session* session = open(architecture);
        ASSERT_EQ(run_batch(session, {{100}, {200}, {300}}), AURALIS_STATUS_OK) << architecture;
        ASSERT_EQ(run_batch(session, {{400}}), AURALIS_STATUS_OK) << architecture;
        ASSERT_EQ(session->batch_results.size(), 1u) << architecture;
        EXPECT_EQ(session->batch_results[0].text, "clip 400") << architecture;
        ASSERT_EQ(run_batch(session, {}), AURALIS_STATUS_OK) << architecture;
        EXPECT_TRUE(session->batch_results.empty()) << architecture;
    }
}

TEST_F(BatchRunnerTest, AbortCallbackStopsBeforeTheNextClip) {
    for (const char* architecture : {"list_batch_asr", "strided_batch_asr"}) {
        auralis_session* session = open(architecture);
        session->abort_cb = &scripted_abort;
        // Call 0 comes before the first clip and call 1 before the second, so exactly one clip is
        // finished.
        batch().abort_before_call = 1;
        EXPECT_EQ(run_batch(session, {{100}, {200}, {300}}), AURALIS_STATUS_ABORTED) << architecture;
        EXPECT_TRUE(session->aborted) << architecture;
        // The clip that was stopped leaves no record, unlike a clip whose own function returns an
        // abort.
        ASSERT_EQ(session->batch_results.size(), 1u) << architecture;
        EXPECT_EQ(session->batch_results[0].text, "clip 100") << architecture;
        // This holds only if the runner asks about the abort before it clears the session for the
        // next clip.
        EXPECT_EQ(session->text, "clip 100") << architecture << ": the last finished clip stays in the session";
        EXPECT_EQ(batch().seen_counts, std::vector<int32_t>{100}) << architecture;
    }
}

TEST_F(BatchRunnerTest, StridedRunnerSharesTheBatchTimes) {
    // Shares are whole-number quotients with the remainder dropped: 10 over 3 clips gives 3 each
    // and 7 gives 2, so the shares may add up to less than the total. A total of 3 over 4 clips
    // gives 0.
    const struct {
        const char* what;
        std::vector<Clip> clips;
        int64_t encode_total;
        int64_t frontend_total;
        int64_t clip_encode;
        int64_t clip_frontend;
    } cases[] = {
        {"10 over 3", {{100}, {200}, {300}}, 10, 7, 3, 2},
        {"one clip", {{50}}, 9, 4, 9, 4},
        {"less than one each", {{1}, {2}, {3}, {4}}, 3, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auralis_session* session = open("strided_batch_asr");
        batch().total_encode_us = c.encode_total;
        batch().total_frontend_us = c.frontend_total;
        ASSERT_EQ(run_batch(session, c.clips), AURALIS_STATUS_OK) << c.what;
        ASSERT_EQ(session->batch_results.size(), c.clips.size()) << c.what;
        for (size_t i = 0; i < c.clips.size(); ++i) {
            const auralis_batch_result& r = session->batch_results[i];
            // finish_clip has put its own times in the session, 200 for the encoder at 100
            // samples, so the runner must write the share over them before the snapshot.
            EXPECT_EQ(r.encode_us, c.clip_encode) << c.what;
            EXPECT_EQ(r.frontend_us, c.clip_frontend) << c.what;
            EXPECT_EQ(r.decode_us, 3 * c.clips[i].count) << c.what << ": the clip's own decode time";
            EXPECT_EQ(batch().seen_first_samples[i], static_cast<float>(i + 1))
                << c.what << ": clip at base + i * stride";
        }
    }
}

// Here the list runner's rule does not apply: an abort returned by the third clip is recorded as
// 13, the fourth clip still runs and the batch ends OK.
TEST_F(BatchRunnerTest, StridedRunnerKeepsFailingClipsAndGoesOn) {
    auralis_session* session = open("strided_batch_asr");
    batch().outcomes = {{200, {AURALIS_STATUS_GGUF_LOAD_ERROR, false}}, {300, {AURALIS_STATUS_ABORTED, false}}};
    EXPECT_EQ(run_batch(session, {{100}, {200}, {300}, {400}}), AURALIS_STATUS_OK);
    EXPECT_EQ(statuses(session), (std::vector<int32_t>{0, 4, 13, 0})) << "not even 13 from a clip ends the batch";
    EXPECT_TRUE(session->batch_results[0].valid);
    // The flag, not the text, tells that this clip has no usable result. The list runner would
    // have left the same clip's record blank.
    EXPECT_FALSE(session->batch_results[1].valid);
    EXPECT_EQ(session->batch_results[1].text, "clip 200") << "the snapshot is taken whatever the status";
}

// The batch itself is sound, one clip of one sample, so the empty function is the only thing to
// refuse. It is reported by an exception, not by a status in a record.
TEST_F(BatchRunnerTest, AnEmptyPerClipFunctionIsAProgrammingError) {
    auralis_session* session = open("list_batch_asr");
    const float sample = 0.0f;
    const float* pcm[] = {&sample};
    const int32_t counts[] = {1};
    EXPECT_THROW(auralis::run_batch_list(session, pcm, counts, 1, {}), std::invalid_argument);
    EXPECT_THROW(auralis::run_batch_strided(session, 1, &sample, 1, 0, 0, {}), std::invalid_argument);
}

}  // namespace
