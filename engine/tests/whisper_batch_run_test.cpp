// Whisper's batched run through the record's batch hook on the small random
// fixture, the session decoding through the fixed step graph on the
// processor as a graphics device would: each clip's record equals what a
// single run gives it, clips the batch cannot take run singly in their
// place, the cases that send the whole batch clip by clip, each clip's own
// sampling seed, the cache reuse and window growth the timing line reports,
// a window stopped short, the legacy twin, and abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "runtime/run_path.h"
#include "whisper_abort_counter.h"
#include "whisper_fixture.h"
#include "whisper_forced_fixture.h"
#include "whisper_graph_session.h"
#include "whisper_run_options.h"

namespace {

using auralis::whisper::WhisperSession;
using whisper_graphs::Loaded;
using Options = whisper_run_options::RunOptions;

constexpr int32_t kRate = 16000;
constexpr const char* kTimingLine = "whisper run_batch: n=";

std::vector<float> tone(int32_t n, float hz) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) pcm[size_t(i)] = 0.2f * std::sin(6.2831853f * hz * float(i) / float(kRate));
    return pcm;
}

// 32 decoder positions: an attempt without eot fills the cache within a
// few dozen steps. 16 mel bands: the batch shares the front end's work, not
// its width.
whisper_fixture::Options batch_model() {
    whisper_fixture::Options o = whisper_fixture::tiny_options();
    o.dec_positions = 32;
    o.mels = 16;
    return o;
}

// The clips of a batch; a missing clip has no samples.
struct Batch {
    std::vector<std::vector<float>> pcm;
    std::vector<bool> missing;

    void add(int32_t samples, float hz) {
        pcm.push_back(tone(samples, hz));
        missing.push_back(false);
    }
    void add_missing() {
        pcm.emplace_back();
        missing.push_back(true);
    }
    std::vector<const float*> pointers() const {
        std::vector<const float*> p;
        for (size_t i = 0; i < pcm.size(); ++i) p.push_back(missing[i] ? nullptr : pcm[i].data());
        return p;
    }
    std::vector<int32_t> counts() const {
        std::vector<int32_t> c;
        for (const auto& clip : pcm) c.push_back(int32_t(clip.size()));
        return c;
    }
};

auralis_status run_batch(Loaded& loaded, const Batch& batch, const auralis_run_params& params) {
    const std::vector<const float*> clips = batch.pointers();
    const std::vector<int32_t> counts = batch.counts();
    return auralis::run_batch_core(&loaded.session(), clips.data(), counts.data(), int32_t(clips.size()), &params);
}

// What a single run gives each clip (status 1 for a missing one).
std::vector<auralis_batch_result> single_runs(Loaded& loaded, const Batch& batch, const auralis_run_params& params) {
    std::vector<auralis_batch_result> out;
    for (size_t i = 0; i < batch.pcm.size(); ++i) {
        auralis_batch_result r;
        r.status = AURALIS_STATUS_INVALID_ARGUMENT;
        if (!batch.missing[i] && !batch.pcm[i].empty()) {
            auralis_session* s = &loaded.session();
            const auralis_status st = auralis_run(s, batch.pcm[i].data(), int32_t(batch.pcm[i].size()), &params);
            r = auralis::snapshot_result(*s, st);
            if (st != AURALIS_STATUS_OK) r = auralis_batch_result{}, r.status = st;
        }
        out.push_back(std::move(r));
    }
    return out;
}

void expect_same(const auralis_batch_result& batched, const auralis_batch_result& single, size_t clip) {
    EXPECT_EQ(batched.status, single.status) << clip;
    EXPECT_EQ(batched.text, single.text) << clip;
    EXPECT_EQ(batched.raw_text, single.raw_text) << clip;
    EXPECT_EQ(batched.language, single.language) << clip;
    EXPECT_EQ(batched.timestamps, single.timestamps) << clip;
    EXPECT_EQ(batched.valid, single.valid) << clip;
    ASSERT_EQ(batched.segments.size(), single.segments.size()) << clip;
    for (size_t k = 0; k < single.segments.size(); ++k) {
        EXPECT_EQ(batched.segments[k].text, single.segments[k].text) << clip << " segment " << k;
        EXPECT_EQ(batched.segments[k].start_ms, single.segments[k].start_ms) << clip << " segment " << k;
        EXPECT_EQ(batched.segments[k].end_ms, single.segments[k].end_ms) << clip << " segment " << k;
    }
}

// Mixed lengths around a missing and an empty clip; the clip of one sample
// more than the window goes to the single run in its place.
Batch mixed_batch(const whisper_fixture::Options& o) {
    const int32_t window = int32_t(o.n_samples);
    Batch b;
    b.add(window / 4, 440.0f);
    b.add_missing();
    b.add(window / 2, 700.0f);
    b.add(0, 300.0f);
    b.add(window, 950.0f);
    b.add(window + 1, 520.0f);
    return b;
}

class WhisperBatchRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loaded_.ready());
        loaded_.session().fixed_steps_on_cpu = true;
    }
    const whisper_fixture::Options options_ = batch_model();
    Loaded loaded_{whisper_fixture::describe(options_)};
};

struct EqualityCase {
    int32_t timestamps;
    const char* language;
    const char* context_prompt;
};

TEST_F(WhisperBatchRun, EveryClipGetsWhatItsSingleRunGives) {
    const EqualityCase cases[] = {
        {AURALIS_TIMESTAMPS_SEGMENT, "en", nullptr},
        {AURALIS_TIMESTAMPS_NONE, nullptr, nullptr},  // each clip's own language
        {AURALIS_TIMESTAMPS_AUTO, "de", "the glossary"},
    };
    const Batch batch = mixed_batch(options_);
    for (const EqualityCase& c : cases) {
        Options o(c.timestamps, c.language);
        o.params.prompt = c.context_prompt;
        log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
        log_capture::LogCapture log;
        ASSERT_EQ(run_batch(loaded_, batch, o.params), AURALIS_STATUS_OK);
        EXPECT_EQ(log.count(kTimingLine), 1u) << log.all();
        const std::vector<auralis_batch_result> batched = loaded_.session().batch_results;
        const std::vector<auralis_batch_result> single = single_runs(loaded_, batch, o.params);
        ASSERT_EQ(batched.size(), single.size());
        for (size_t i = 0; i < single.size(); ++i) expect_same(batched[i], single[i], i);
        EXPECT_EQ(batched[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(batched[3].status, AURALIS_STATUS_INVALID_ARGUMENT);
    }
}

TEST_F(WhisperBatchRun, OnlyLongClipsRunSinglyInOrder) {
    const int32_t window = int32_t(options_.n_samples);
    Batch batch;
    batch.add(window + 1, 610.0f);
    batch.add(window + 800, 330.0f);
    const Options o(AURALIS_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(run_batch(loaded_, batch, o.params), AURALIS_STATUS_OK);
    const std::vector<auralis_batch_result> batched = loaded_.session().batch_results;
    const std::vector<auralis_batch_result> single = single_runs(loaded_, batch, o.params);
    ASSERT_EQ(batched.size(), 2u);
    for (size_t i = 0; i < single.size(); ++i) expect_same(batched[i], single[i], i);
}

// A case that sends the whole batch clip by clip: no timing line, and the
// records the single runs give.
struct SerialCase {
    const char* name;
    void (*set)(WhisperSession&, Options&);
    int32_t record_status;
};

TEST_F(WhisperBatchRun, UnsupportedBatchesRunClipByClip) {
    const SerialCase cases[] = {
        {"processor without the fixed steps", [](WhisperSession& s, Options&) { s.fixed_steps_on_cpu = false; },
         AURALIS_STATUS_OK},
        {"decoder without fused attention", [](WhisperSession& s, Options&) { s.dec_flash = false; },
         AURALIS_STATUS_OK},
        {"transcript prefix", [](WhisperSession&, Options& o) { o.params.prefix = "hello"; }, AURALIS_STATUS_OK},
        {"prompt rule the run refuses",
         [](WhisperSession&, Options& o) {
             o.ext.prompt_condition = AURALIS_WHISPER_PROMPT_ALL_SEGMENTS;
             o.ext.condition_on_prev_tokens = false;
         },
         AURALIS_STATUS_INVALID_ARGUMENT},
        {"prompt leaving no row to decode", [](WhisperSession&, Options& o) { o.ext.max_context_tokens = 200; },
         AURALIS_STATUS_INVALID_ARGUMENT},
    };
    std::vector<int32_t> tokens(200, 300);
    Batch batch;
    batch.add(int32_t(options_.n_samples) / 4, 440.0f);
    batch.add(int32_t(options_.n_samples) / 2, 880.0f);
    for (const SerialCase& c : cases) {
        Options o(AURALIS_TIMESTAMPS_NONE);
        o.ext.prompt_tokens = tokens.data();
        o.ext.n_prompt_tokens = int32_t(tokens.size());
        o.ext.max_context_tokens = 4;
        c.set(loaded_.session(), o);
        log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
        log_capture::LogCapture log;
        ASSERT_EQ(run_batch(loaded_, batch, o.params), AURALIS_STATUS_OK) << c.name;
        EXPECT_EQ(log.count(kTimingLine), 0u) << c.name;
        const auto& results = loaded_.session().batch_results;
        ASSERT_EQ(results.size(), 2u) << c.name;
        for (const auralis_batch_result& r : results) EXPECT_EQ(r.status, c.record_status) << c.name;
        loaded_.session().fixed_steps_on_cpu = true;
        loaded_.session().dec_flash = true;
    }
}

TEST_F(WhisperBatchRun, ASingleClipRunsAlone) {
    Batch batch;
    batch.add(int32_t(options_.n_samples) / 2, 440.0f);
    const Options o(AURALIS_TIMESTAMPS_SEGMENT);
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    log_capture::LogCapture log;
    ASSERT_EQ(run_batch(loaded_, batch, o.params), AURALIS_STATUS_OK);
    EXPECT_EQ(log.count(kTimingLine), 0u);
    ASSERT_EQ(loaded_.session().batch_results.size(), 1u);
    EXPECT_TRUE(loaded_.session().batch_results[0].valid);
}

TEST_F(WhisperBatchRun, ARunOfTheSameShapeReusesTheCaches) {
    Batch batch;
    batch.add(int32_t(options_.n_samples) / 4, 440.0f);
    batch.add(int32_t(options_.n_samples) / 2, 880.0f);
    Options o(AURALIS_TIMESTAMPS_SEGMENT);
    o.ext.temperature_increment = 0.5f;
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    log_capture::LogCapture log;
    ASSERT_EQ(run_batch(loaded_, batch, o.params), AURALIS_STATUS_OK);
    const ggml_backend_buffer_t buffer = loaded_.session().kv.buffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(loaded_.session().kv.n_seq, 2);
    const std::vector<auralis_batch_result> first = loaded_.session().batch_results;
    ASSERT_EQ(run_batch(loaded_, batch, o.params), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded_.session().kv.buffer, buffer);
    ASSERT_EQ(loaded_.session().batch_results.size(), 2u);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(loaded_.session().batch_results[i].text, first[i].text);
    // 32 positions: the cache is the whole context and the window spans it.
    EXPECT_EQ(log.count("tiers=3 want_ts=1 T_enc_max=100 kv_window=32 (cap 32) prompt=3"), 2u) << log.all();
}

using whisper_abort::AbortAfter;

size_t common_prefix(const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

TEST_F(WhisperBatchRun, SampledClipsDrawFromTheirOwnSeeds) {
    Batch batch;
    batch.add(int32_t(options_.n_samples) / 4, 440.0f);
    batch.add(int32_t(options_.n_samples), 660.0f);
    // Random weights fail the log-probability test at every tier, so each
    // clip keeps a draw at the last temperature. Its near-flat rows let the
    // last bits of the batched and the single graph move a late draw to a
    // neighbouring id, so the records agree over a long head: with clip i's
    // own seed and not with its neighbour's.
    constexpr size_t kHead = 40;
    // Seed 0 still seeds clip i with a fixed value + i.
    constexpr uint32_t kFixedSeed = 1463005566u;
    Options o(AURALIS_TIMESTAMPS_NONE);
    o.ext.temperature_increment = 0.5f;
    o.ext.seed = 0;
    ASSERT_EQ(run_batch(loaded_, batch, o.params), AURALIS_STATUS_OK);
    const std::vector<auralis_batch_result> batched = loaded_.session().batch_results;
    ASSERT_EQ(batched.size(), 2u);
    for (size_t i = 0; i < batch.pcm.size(); ++i) {
        Batch one;
        one.pcm = {batch.pcm[i]};
        one.missing = {false};
        const uint32_t own = kFixedSeed + uint32_t(i);
        o.ext.seed = own;
        const std::string alone = single_runs(loaded_, one, o.params)[0].raw_text;
        o.ext.seed = own + 1;
        const std::string other = single_runs(loaded_, one, o.params)[0].raw_text;
        EXPECT_GE(common_prefix(batched[i].raw_text, alone), kHead) << "clip " << i;
        EXPECT_LT(common_prefix(batched[i].raw_text, other), kHead) << "clip " << i;
    }
}

// Two short clips as a batch, then each alone, on a session decoding
// through the fixed step graph; each batched record must equal its single
// run. The batched run's log lines.
std::string expect_pair_as_alone(Loaded& loaded, int32_t timestamps,
                                 std::vector<auralis_batch_result>* records = nullptr) {
    loaded.session().fixed_steps_on_cpu = true;
    Batch batch;
    batch.add(8000, 440.0f);
    batch.add(16000, 880.0f);
    const Options options(timestamps);
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    log_capture::LogCapture log;
    EXPECT_EQ(run_batch(loaded, batch, options.params), AURALIS_STATUS_OK);
    const std::string lines = log.all();
    const std::vector<auralis_batch_result> batched = loaded.session().batch_results;
    const std::vector<auralis_batch_result> single = single_runs(loaded, batch, options.params);
    EXPECT_EQ(batched.size(), 2u);
    for (size_t i = 0; i < single.size() && i < batched.size(); ++i) expect_same(batched[i], single[i], i);
    if (records != nullptr) *records = batched;
    return lines;
}

TEST(WhisperBatchRunLegacy, TheLegacyTwinBatchesAsItRunsAlone) {
    whisper_fixture::Options o = whisper_fixture::tiny_options();
    o.dec_positions = 32;
    Loaded loaded(whisper_fixture::describe_twin(o), AURALIS_BACKEND_CPU, AURALIS_KV_DEFAULT, true);
    ASSERT_TRUE(loaded.ready());
    const std::string log = expect_pair_as_alone(loaded, AURALIS_TIMESTAMPS_SEGMENT);
    EXPECT_NE(log.find("n=2 batched=2"), std::string::npos) << log;
}

// Forced-output models, whatever the audio.
whisper_fixture::Options forced_options(int64_t positions) {
    whisper_fixture::Options o = whisper_fixture::tiny_options();
    o.d_model = 16;
    o.ffn = 32;
    o.compact_vocabulary = true;
    o.dec_positions = positions;
    o.mels = 16;
    return o;
}

int32_t text_id(const whisper_fixture::TokenIds& ids, const std::string& text) {
    const std::vector<std::string> all = whisper_fixture::vocabulary(ids).text;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == text) return int32_t(i);
    }
    ADD_FAILURE() << "no token " << text;
    return 0;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct LongOutputCase {
    int64_t positions;
    const char* window;  // the final window and cap of the timing line
    size_t words;        // tokens an attempt keeps
};

TEST(WhisperBatchRunForced, ALongOutputGrowsTheWindowUpToTheCache) {
    // Prompt SOT, language, task, no-timestamps: the first choice is read at
    // position 3. 300 positions: 256 tokens, the window 64, 128, 256, then
    // the cap; 200 positions: the steps stop at the last row, 199.
    const LongOutputCase cases[] = {{300, "kv_window=300 (cap 300)", 256}, {200, "kv_window=200 (cap 200)", 197}};
    for (const LongOutputCase& c : cases) {
        const whisper_fixture::Options o = forced_options(c.positions);
        const whisper_fixture::TokenIds ids = whisper_fixture::token_ids(o.vocab);
        const int32_t hello = text_id(ids, " hello");
        std::map<int32_t, int32_t> chosen;
        for (int32_t p = 3; p < c.positions; ++p) chosen[p] = hello;
        Loaded loaded(whisper_forced::forced(o, chosen));
        ASSERT_TRUE(loaded.ready());
        std::vector<auralis_batch_result> batched;
        const std::string log = expect_pair_as_alone(loaded, AURALIS_TIMESTAMPS_NONE, &batched);
        EXPECT_NE(log.find(c.window), std::string::npos) << log;
        for (const auralis_batch_result& r : batched) {
            EXPECT_EQ(occurrences(r.raw_text, " hello"), c.words) << c.positions;
        }
    }
}

TEST(WhisperBatchRunForced, AWindowStoppedShortIsDecodedAgainAlone) {
    const whisper_fixture::Options o = forced_options(64);
    const whisper_fixture::TokenIds ids = whisper_fixture::token_ids(o.vocab);
    const int32_t hello = text_id(ids, " hello"), world = text_id(ids, " world");
    // With timestamps the first choice is read at position 2; the pair closed
    // at 0.20 s leaves " world" for a window that starts there.
    Loaded loaded(whisper_forced::forced(
        o, whisper_forced::sequence_from(
               2, {ids.timestamp(0), hello, ids.timestamp(10), ids.timestamp(10), world, ids.eot})));
    ASSERT_TRUE(loaded.ready());
    std::vector<auralis_batch_result> batched;
    const std::string log = expect_pair_as_alone(loaded, AURALIS_TIMESTAMPS_SEGMENT, &batched);
    EXPECT_NE(log.find("batched=2 serial=2"), std::string::npos) << log;
    for (const auralis_batch_result& r : batched) EXPECT_GE(r.segments.size(), 2u);
}

// Rows by clip and temperature, as the single run's script gives them: from
// `ends_at` on a clip's attempt is one word and eot (short and confident),
// below it the word forever (too repetitive); a silent clip leads with the
// no-speech token and is unsure of every choice.
struct ClipScript {
    float ends_at = 0.0f;
    bool silent = false;
};

struct Scripts {
    whisper_fixture::TokenIds ids;
    std::vector<ClipScript> clips;
    std::vector<std::vector<float>> tiers;  // each clip's attempts
    int32_t alone = -1;                     // the clip a single run plays

    static constexpr int32_t kWord = 300;
    static constexpr float kLead = 50.0f;

    void rewrite(int32_t clip, float temperature, int32_t row, std::vector<float>& logits) {
        const ClipScript& c = clips[size_t(clip)];
        std::fill(logits.begin(), logits.end(), 0.0f);
        if (row < 0) {
            if (c.silent) logits[size_t(ids.nospeech)] = kLead;
            return;
        }
        if (row == 0) tiers[size_t(clip)].push_back(temperature);
        const bool ends = c.silent || temperature >= c.ends_at - 1e-6f;
        logits[size_t(row > 0 && ends ? ids.eot : kWord)] = c.silent ? 1.0f : kLead;
    }
    static void batched(void* user, int32_t clip, float t, int32_t row, std::vector<float>& logits) {
        static_cast<Scripts*>(user)->rewrite(clip, t, row, logits);
    }
    static void single(void* user, float t, int32_t row, std::vector<float>& logits) {
        auto* self = static_cast<Scripts*>(user);
        self->rewrite(self->alone, t, row, logits);
    }
};

TEST(WhisperBatchRunScripted, EachClipFallsBackOnItsOwn) {
    Loaded loaded(whisper_fixture::describe(batch_model()));
    ASSERT_TRUE(loaded.ready());
    WhisperSession& s = loaded.session();
    s.fixed_steps_on_cpu = true;
    Scripts scripts;
    scripts.ids = loaded.description.ids;
    scripts.clips = {{0.0f, false}, {0.4f, false}, {0.0f, true}};
    scripts.tiers.resize(3);
    s.row_script_user = &scripts;
    s.batch_row_script = &Scripts::batched;
    s.row_script = &Scripts::single;
    Batch batch;
    for (int32_t i = 0; i < 3; ++i) batch.add(8000, 300.0f + 200.0f * float(i));
    Options o(AURALIS_TIMESTAMPS_NONE);
    o.ext.temperature_increment = 0.2f;
    ASSERT_EQ(run_batch(loaded, batch, o.params), AURALIS_STATUS_OK);
    const std::vector<auralis_batch_result> batched = s.batch_results;
    const std::vector<std::vector<float>> batched_tiers = scripts.tiers;
    EXPECT_EQ(batched_tiers[0], (std::vector<float>{0.0f}));
    ASSERT_EQ(batched_tiers[1].size(), 3u);
    EXPECT_NEAR(batched_tiers[1][2], 0.4f, 1e-6f);
    EXPECT_EQ(batched_tiers[2], (std::vector<float>{0.0f}));
    ASSERT_EQ(batched.size(), 3u);
    EXPECT_FALSE(batched[0].text.empty());
    EXPECT_EQ(batched[2].text, "");
    ASSERT_EQ(batched[2].segments.size(), 1u);
    EXPECT_EQ(batched[2].segments[0].text, "");
    for (int32_t i = 0; i < 3; ++i) {
        scripts.alone = i;
        scripts.tiers.assign(3, {});
        Batch one;
        one.pcm = {batch.pcm[size_t(i)]};
        one.missing = {false};
        expect_same(batched[size_t(i)], single_runs(loaded, one, o.params)[0], size_t(i));
        EXPECT_EQ(scripts.tiers[size_t(i)], batched_tiers[size_t(i)]) << i;
    }
}

TEST_F(WhisperBatchRun, AbortLeavesNoRecord) {
    const Batch batch = mixed_batch(options_);
    const Options o(AURALIS_TIMESTAMPS_SEGMENT);
    // Before the first encoder pass, before a prompt position, before a step.
    for (const int32_t allowed : {0, 4, 8}) {
        AbortAfter counter{allowed};
        loaded_.session().abort_cb = &AbortAfter::ask;
        loaded_.session().abort_user_data = &counter;
        EXPECT_EQ(run_batch(loaded_, batch, o.params), AURALIS_STATUS_ABORTED) << allowed;
        EXPECT_TRUE(loaded_.session().batch_results.empty()) << allowed;
    }
    loaded_.session().abort_cb = nullptr;
}

}  // namespace
