// Batched runs of the encoder-decoder family on the CPU: the batched step
// graph against single-sequence graphs over copies of each sequence's cache,
// the choice between the batched and the serial road (the batched road run
// on the CPU backend by counting its primary as a graphics device), and the
// refusals of the run_batch hooks.
#include "family/encdec/encdec_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>

#include "arch/canary/canary_model.h"
#include "arch/cohere/cohere_model.h"
#include "blocks/decoding/greedy.h"
#include "canary_fixture.h"
#include "cohere_fixture.h"
#include "cohere_graph_harness.h"
#include "cohere_transcription.h"
#include "encdec_batch_harness.h"
#include "family/encdec/encdec_cache.h"
#include "family/encdec/encdec_graphs.h"
#include "log_capture.h"

namespace {

using cohere_transcription::tone;
using encdec_batch::BatchSession;
using encdec_batch::clip_of;
using encdec_batch::ClipResult;
using encdec_graphs::random_floats;
using encdec_graphs::read;

// Compares batched decoding with single runs of the same clips at two levels. The graph tests fill
// a cache with random floats, compute one step for three sequences, then cut each sequence's rows
// into a cache of its own for the single graphs. The session tests write a model file, load it
// into a BatchSession, run a batch and compare its results with single runs on that session. Which
// road a batch took is read from the captured log, by the line about the batched cache. The
// primary is counted as a graphics device after the load and before the batch.
const char* const kHello = "\xE2\x96\x81hello";
const char* const kWorld = "\xE2\x96\x81world";
// Part of a log message that marks the batched road. The tests count it or expect it to be absent,
// so a reworded message would fail the counts while the absence checks would go on passing.
const char* const kBatchedCache = "kv_cache(batched): allocated";

struct Architecture {
    const char* name;
    // Builds the model description when called, so nothing is made until a test asks for it.
    std::function<fixture::ModelSpec()> random_model;
};

// Both the parameterised graph tests and the loop in BatchedRoadEqualsSingleRuns read this table,
// so a new row is covered by both.
const Architecture kArchitectures[] = {
    {"Cohere", [] { return cohere_fixture::make_cohere_file({}); }},
    {"Canary", [] { return canary_fixture::make_canary_file({}); }},
};

// Uniform noise: clips whose encoder outputs differ from a tone's.
std::vector<float> noise(double seconds, uint32_t seed) {
    // At 16000 samples per second, 2.0 seconds give 32000 values; the cast drops a fraction of a
    // sample.
    return random_floats(static_cast<size_t>(seconds * 16000), seed, 0.5f);
}

// GoogleTest puts this into the test's name, so each architecture name must be unique and made of
// letters, digits and underscores.
std::string architecture_name(const ::testing::TestParamInfo<Architecture>& p) { return p.param.name; }

// A cache in its own buffer on the model's primary, filled with random values.
class OwnedCache {
public:
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a constructor; a
    // failed allocation is recorded and the test goes on. The F32 type lets the tests upload their
    // float vectors byte for byte.
    OwnedCache(const auralis::EncDecModel& m, int32_t n_ctx, int32_t t_enc, int32_t n_seq) {
        EXPECT_TRUE(auralis::encdec_kv_cache(cache, m.devices.primary, n_ctx, t_enc, m.hp.dec_hidden, m.hp.dec_n_layers,
                                             n_seq, GGML_TYPE_F32, "test"));
    }
    ~OwnedCache() { auralis::enc_dec_kv_free(cache); }
    // The destructor frees the cache, so a copy would free the same buffers twice.
    OwnedCache(const OwnedCache&) = delete;
    OwnedCache& operator=(const OwnedCache&) = delete;

    auralis::EncDecKvCache cache;
};

class BatchedStepGraph : public ::testing::TestWithParam<Architecture>, public encdec_graphs::LoadedModel {};

// Three sequences at different positions over different encoder lengths:
// each one's logits and argmax equal those of single-sequence graphs over a
// cache that holds only its own rows.
TEST_P(BatchedStepGraph, EachSequenceMatchesItsSingleGraphs) {
    load(GetParam().random_model());
    const int32_t B = 3, n_kv = 8, T_max = 5, H = m().hp.dec_hidden, L = m().hp.dec_n_layers;
    // Sequence 0 uses all 5 encoder frames and masks none, while the others leave 2 and 1 frames
    // masked. Position 7 is the last of the 8 cache rows, so sequence 2 opens its whole self mask.
    const std::vector<int32_t> t_enc = {5, 3, 4}, positions = {2, 5, 7}, tokens = {300, 301, 302};

    OwnedCache batched(m(), n_kv, T_max, B);
    // Values lie by layer, then sequence, then row, with H floats to a row. Rows past a sequence's
    // position or encoder length get random values too, so a mask that let them through would
    // change the logits.
    const std::vector<float> self_k = random_floats(size_t(n_kv) * H * L * B, 1);
    const std::vector<float> self_v = random_floats(size_t(n_kv) * H * L * B, 2);
    const std::vector<float> cross_k = random_floats(size_t(T_max) * H * L * B, 3);
    const std::vector<float> cross_v = random_floats(size_t(T_max) * H * L * B, 4);
    ggml_backend_tensor_set(batched.cache.self_k, self_k.data(), 0, self_k.size() * sizeof(float));
    ggml_backend_tensor_set(batched.cache.self_v, self_v.data(), 0, self_v.size() * sizeof(float));
    ggml_backend_tensor_set(batched.cache.cross_k, cross_k.data(), 0, cross_k.size() * sizeof(float));
    ggml_backend_tensor_set(batched.cache.cross_v, cross_v.data(), 0, cross_v.size() * sizeof(float));

    ASSERT_TRUE(auralis::new_compute_ctx(&s(), 16777216));
    const auralis::BatchedStepGraph g =
        auralis::build_step_graph_batched(s().compute_ctx, m(), batched.cache, n_kv, T_max, B, true);
    ASSERT_NE(g.graph, nullptr);
    // This comes before the uploads, since ggml_backend_tensor_set needs tensors that already have
    // memory behind them.
    run(g.graph);
    std::vector<ggml_fp16_t> self_mask, cross_mask;
    for (int32_t b = 0; b < B; ++b) {
        // A position is an index and its own row takes part, hence <=; a frame count is exclusive,
        // hence < on the next line. Sequence 1 opens self rows 0 to 5 and closes 6 and 7; of its
        // cross frames it opens 0 to 2 and closes 3 and 4. The fused attention path takes F16
        // masks, so the values are converted.
        for (int32_t p = 0; p < n_kv; ++p) self_mask.push_back(ggml_fp32_to_fp16(p <= positions[b] ? 0.0f : -INFINITY));
        for (int32_t t = 0; t < T_max; ++t) cross_mask.push_back(ggml_fp32_to_fp16(t < t_enc[b] ? 0.0f : -INFINITY));
    }
    // The row index tensor holds 64-bit integers, and the upload copies ggml_nbytes of them, so
    // the 32-bit positions have to be widened first.
    const std::vector<int64_t> rows(positions.begin(), positions.end());
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, ggml_nbytes(g.token_ids));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, ggml_nbytes(g.pos_ids));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
    ggml_backend_tensor_set(g.self_mask, self_mask.data(), 0, ggml_nbytes(g.self_mask));
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, ggml_nbytes(g.cross_mask));
    compute(g.graph);
    // Logits, argmax and the vocabulary size are taken to host memory here, before the loop below
    // gives the session new compute contexts.
    const std::vector<float> logits = read(g.logits);
    std::vector<int32_t> argmax(static_cast<size_t>(B));
    ggml_backend_tensor_get(g.argmax, argmax.data(), 0, argmax.size() * sizeof(int32_t));
    const size_t v = size_t(g.logits->ne[0]);

    for (int32_t b = 0; b < B; ++b) {
        SCOPED_TRACE(b);
        // The sequence's rows, as a single run lays them out.
        OwnedCache single(m(), n_kv, t_enc[b], 1);
        std::vector<float> sk, sv, ck, cv;
        for (int32_t l = 0; l < L; ++l) {
            // Offset of this layer's block for this sequence: layer 1, sequence 2 of 3 is block 5,
            // so its self rows start at 5 * 8 * H. Cross blocks are T_max rows apart, but only the
            // first t_enc[b] rows are copied: sequence 1 takes 3 of 5, which leaves the padding
            // out of the single cache.
            const size_t self_row = (size_t(l) * B + b) * n_kv * H, cross_row = (size_t(l) * B + b) * T_max * H;
            sk.insert(sk.end(), self_k.begin() + self_row, self_k.begin() + self_row + size_t(n_kv) * H);
            sv.insert(sv.end(), self_v.begin() + self_row, self_v.begin() + self_row + size_t(n_kv) * H);
            ck.insert(ck.end(), cross_k.begin() + cross_row, cross_k.begin() + cross_row + size_t(t_enc[b]) * H);
            cv.insert(cv.end(), cross_v.begin() + cross_row, cross_v.begin() + cross_row + size_t(t_enc[b]) * H);
        }
        ggml_backend_tensor_set(single.cache.self_k, sk.data(), 0, sk.size() * sizeof(float));
        ggml_backend_tensor_set(single.cache.self_v, sv.data(), 0, sv.size() * sizeof(float));
        ggml_backend_tensor_set(single.cache.cross_k, ck.data(), 0, ck.size() * sizeof(float));
        ggml_backend_tensor_set(single.cache.cross_v, cv.data(), 0, cv.size() * sizeof(float));

        // The one-token decoder pass over positions 0 .. p gives the logits.
        ASSERT_TRUE(auralis::new_compute_ctx(&s(), 4194304));
        // One token with positions[b] rows of past, so sequence 1 feeds its token at position 5
        // over rows 0 to 4.
        const auralis::DecoderPassGraph pass =
            auralis::build_decoder_graph_kv(s().compute_ctx, m(), single.cache, 1, positions[b], t_enc[b], false, true);
        ASSERT_NE(pass.graph, nullptr);
        run(pass.graph);
        ggml_backend_tensor_set(pass.token_ids, &tokens[b], 0, sizeof(int32_t));
        ggml_backend_tensor_set(pass.pos_ids, &positions[b], 0, sizeof(int32_t));
        compute(pass.graph);
        const std::vector<float> expected = read(pass.logits_raw);
        ASSERT_EQ(expected.size(), v);
        double worst = 0.0;
        // Batched logits lie one vocabulary after another, so sequence b starts at b * v. The
        // limit leaves room for rounding between two differently shaped graphs, while the chosen
        // token below must be identical.
        for (size_t j = 0; j < v; ++j) worst = std::max(worst, std::fabs(double(logits[b * v + j]) - expected[j]));
        EXPECT_LT(worst, 1e-4);
        EXPECT_EQ(argmax[size_t(b)], auralis::argmax_f32(expected.data(), int32_t(v)));

        // The reusable step graph under the same self mask agrees.
        ASSERT_TRUE(auralis::new_compute_ctx(&s(), 8388608));
        const auralis::StepGraph step =
            auralis::build_step_graph(s().compute_ctx, m(), single.cache, n_kv, t_enc[b], true);
        ASSERT_NE(step.graph, nullptr);
        run(step.graph);
        const int64_t row = positions[b];
        ggml_backend_tensor_set(step.token_id, &tokens[b], 0, sizeof(int32_t));
        ggml_backend_tensor_set(step.pos_id, &positions[b], 0, sizeof(int32_t));
        ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof(row));
        // Reuses this sequence's part of the batched mask, n_kv values long: sequence 2 starts at
        // value 16. No cross mask is needed, because the single cache has no padding frames.
        ggml_backend_tensor_set(step.mask, self_mask.data() + size_t(b) * n_kv, 0, ggml_nbytes(step.mask));
        compute(step.graph);
        EXPECT_EQ(encdec_graphs::read_i32(step.argmax), argmax[size_t(b)]);
    }
}

TEST_P(BatchedStepGraph, RefusesWithoutFlashOrBeyondTheCache) {
    load(GetParam().random_model());
    // Room for 16 positions, 4 encoder frames and 2 sequences. The calls below ask in turn for no
    // flash, 17 positions and 3 sequences, each with the other arguments valid. The last call is
    // valid throughout and uses the same context, which shows that the nulls came from the
    // arguments.
    OwnedCache batched(m(), 16, 4, 2);
    ASSERT_TRUE(auralis::new_compute_ctx(&s(), 16777216));
    log_capture::LogCapture logs;
    EXPECT_EQ(auralis::build_step_graph_batched(s().compute_ctx, m(), batched.cache, 16, 4, 2, false).graph, nullptr);
    EXPECT_TRUE(logs.has("step(batched): requires flash path"));
    EXPECT_EQ(auralis::build_step_graph_batched(s().compute_ctx, m(), batched.cache, 17, 4, 2, true).graph, nullptr);
    EXPECT_EQ(auralis::build_step_graph_batched(s().compute_ctx, m(), batched.cache, 16, 4, 3, true).graph, nullptr);
    EXPECT_NE(auralis::build_step_graph_batched(s().compute_ctx, m(), batched.cache, 16, 4, 2, true).graph, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Architectures, BatchedStepGraph, ::testing::ValuesIn(kArchitectures), architecture_name);

TEST(FirstStepWindow, LargestPowerOfTwoUpTo64WithinTheCap) {
    // Pairs of cap and expected window. A cap of 64 keeps 64 but 63 drops to 32, and a cap of 0
    // gives 0 rather than 1. A 40-position context gives 32, less than its full length.
    const std::pair<int32_t, int32_t> cases[] = {{1024, 64}, {64, 64}, {63, 32}, {40, 32}, {2, 2}, {1, 1}, {0, 0}};
    for (const auto& [kv_cap, window] : cases) EXPECT_EQ(auralis::first_step_window(kv_cap), window) << kv_cap;
}

class BatchRoads : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("encdec_batch"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // With the default name a second write in one test replaces the first file. The loop over
    // architectures does this, after the session that loaded the earlier file has been destroyed.
    std::string write(const fixture::ModelSpec& description, const std::string& name = "model.gguf") {
        const std::string path = folder_ + "/" + name;
        description.write(path);
        return path;
    }
    std::string write(const cohere_fixture::Options& o) { return write(cohere_fixture::make_cohere_file(o)); }
    std::string folder_;
};

// Clips of 1, 2 and 3 seconds beside a null clip: on the batched road (the
// CPU counted as a graphics device) every clip's result equals its single
// run, for random weights where the encoder output steers the text.
TEST_F(BatchRoads, BatchedRoadEqualsSingleRuns) {
    const std::vector<float> one = tone(1.0), two = noise(2.0, 5), three = noise(3.0, 6);
    // The longest clip is neither first nor last, and the null clip sits between valid ones, so a
    // result stored under the wrong index would show. The null clip has a plausible count, leaving
    // the pointer as its only fault.
    const std::vector<encdec_batch::Clip> clips = {clip_of(one), clip_of(three), {nullptr, 16000}, clip_of(two)};
    for (const Architecture& a : kArchitectures) {
        SCOPED_TRACE(a.name);
        BatchSession b(write(a.random_model()), {.n_ctx = 40, .kv_type = AURALIS_KV_F32});
        ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
        b.count_primary_as_gpu();
        // The capture starts after the load, and the count is checked before singles runs, so it
        // covers the batch alone.
        log_capture::LogCapture logs;
        ASSERT_EQ(b.batch(clips), AURALIS_STATUS_OK);
        EXPECT_EQ(logs.count(kBatchedCache), 1u) << logs.all();
        const std::vector<ClipResult> batched = b.results();
        EXPECT_EQ(batched, b.singles(clips));
        ASSERT_EQ(batched.size(), 4u);
        EXPECT_EQ(batched[2].status, AURALIS_STATUS_INVALID_ARGUMENT);
        // The texts must differ, or the comparison with single runs could not notice two clips'
        // rows being swapped.
        EXPECT_NE(batched[0].raw_text, batched[1].raw_text);
    }
}

// Every reason to run the clips one by one: the results are the single runs'
// and no batched cache is made.
TEST_F(BatchRoads, SerialRoadWhereBatchingCannotRun) {
    const std::string forced = write(cohere_fixture::forced({kHello, kWorld}));
    const std::vector<float> one = tone(1.0), two = tone(2.0);
    const std::vector<encdec_batch::Clip> pair = {clip_of(one), clip_of(two)};
    // The defaults describe a batch that could take the batched road; each row of the table
    // changes one condition.
    struct Case {
        const char* what;
        std::vector<encdec_batch::Clip> clips;
        bool gpu = true;
        int32_t n_ctx = 0;
        bool no_flash = false;
    };
    const Case cases[] = {
        {"one clip", {clip_of(one)}},
        {"a CPU primary", pair, false},
        {"no fused attention", pair, true, 0, true},
        {"a prompt without room for a token", pair, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the session and so destroyed after it: the variable is set while the
        // model loads and during the batch and the single runs.
        std::optional<log_capture::ScopedEnv> no_flash;
        if (c.no_flash) no_flash.emplace("AURALIS_NO_FLASH", "1");
        BatchSession b(forced, {.n_ctx = c.n_ctx});
        ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
        if (c.gpu) b.count_primary_as_gpu();
        log_capture::LogCapture logs;
        ASSERT_EQ(b.batch(c.clips), AURALIS_STATUS_OK);
        EXPECT_FALSE(logs.has(kBatchedCache));
        const std::vector<ClipResult> serial = b.results();
        EXPECT_EQ(serial, b.singles(c.clips));
        // With 10 positions the prompt does not fit, and that shows in each clip's status while
        // the batch call itself returns OK.
        EXPECT_EQ(serial[0].status, c.n_ctx == 10 ? AURALIS_STATUS_INVALID_ARGUMENT : AURALIS_STATUS_OK);
    }
}

// The per-clip outcomes of a batch on the batched road.
TEST_F(BatchRoads, PerClipStatusesOnTheBatchedRoad) {
    const std::string cycling = write(cohere_fixture::forced({kHello, kWorld}, true));
    // A Clip is a pointer and a count, so the samples are kept in a named object that outlives the
    // loop over the cases.
    const encdec_batch::StatusAudio audio;
    for (const encdec_batch::StatusCase& c : encdec_batch::status_cases(audio)) {
        SCOPED_TRACE(c.what);
        BatchSession b(cycling, {.n_ctx = c.n_ctx});
        ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
        b.count_primary_as_gpu();
        encdec_batch::check_statuses(b, c);
    }
}

// The cache outlives a call: the same shape clears and reuses it, another
// longest clip makes a new one.
TEST_F(BatchRoads, CacheReusedForTheSameShape) {
    BatchSession b(write(cohere_fixture::forced({kHello})));
    ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
    b.count_primary_as_gpu();
    const std::vector<float> one = tone(1.0), two = tone(2.0);
    log_capture::LogCapture logs;
    // The longest clip is 2 s, 2 s and then 1 s. The first batch makes a cache, the second reuses
    // it although the order is swapped, and the third makes another although its clips are
    // shorter: two allocations in all.
    for (const auto& clips : {std::vector{clip_of(one), clip_of(two)}, std::vector{clip_of(two), clip_of(one)},
                              std::vector{clip_of(one), clip_of(one)}}) {
        ASSERT_EQ(b.batch(clips), AURALIS_STATUS_OK);
        EXPECT_EQ(b.results()[1].text, "hello");
    }
    EXPECT_EQ(logs.count(kBatchedCache), 2u) << logs.all();
}

// Asks for an abort the first time it is polled.
bool abort_now(void*) { return true; }

TEST_F(BatchRoads, AbortBeforeDecodingLeavesNoResults) {
    BatchSession b(write(cohere_fixture::forced({kHello})));
    ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
    b.count_primary_as_gpu();
    const std::vector<float> one = tone(1.0);
    b.session().abort_cb = abort_now;
    // An abort is the status of the whole call, unlike a bad clip, which leaves the call OK and is
    // reported in its own result.
    EXPECT_EQ(b.batch({clip_of(one), clip_of(one)}), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(b.results().empty());
    EXPECT_TRUE(b.session().aborted);
}

// A transcript prefix does not prompt a batched Canary decode: one warning
// says so, and each clip decodes as without the prefix.
TEST_F(BatchRoads, CanaryBatchIgnoresTheTranscriptPrefix) {
    // Each pair names a token and the one that follows it: hello after <|nodiarize|>, then world,
    // then the end. A decode that starts after the prefix "hello" therefore yields only "world",
    // which tells a used prefix from an ignored one.
    canary_fixture::Options o = canary_fixture::forced({{"<|nodiarize|>", kHello}, {kHello, kWorld}, {kWorld, "</s>"}});
    o.format = "canary2";
    BatchSession b(write(canary_fixture::make_canary_file(o)));
    ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
    b.count_primary_as_gpu();
    const std::vector<float> one = tone(1.0);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.prefix = "hello";
    log_capture::LogCapture logs;
    ASSERT_EQ(b.batch({clip_of(one), clip_of(one)}, &rp), AURALIS_STATUS_OK);
    EXPECT_EQ(logs.count("canary run_batch: the transcript prefix is not used"), 1u);
    const std::vector<ClipResult> batched = b.results();
    // The single runs are made without rp on purpose, as the batch has to match runs that had no
    // prefix.
    EXPECT_EQ(batched, b.singles({clip_of(one), clip_of(one)}));
    EXPECT_EQ(batched[0].text, "hello world");
    EXPECT_EQ(b.single(clip_of(one), &rp).text, "world");  // a single run continues the prefix
}

TEST_F(BatchRoads, HooksRefuseBadArguments) {
    BatchSession b(write(cohere_fixture::forced({kHello})));
    ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
    const std::vector<float> one = tone(1.0);
    // The hooks take parallel arrays of sample pointers and counts. One valid entry is enough,
    // since each row below spoils a single argument.
    const float* samples[] = {one.data()};
    const int32_t counts[] = {int32_t(one.size())};
    auralis_session* s = &b.session();
    struct Case {
        const char* what;
        auralis_session* session;
        const float* const* samples;
        const int32_t* counts;
        int32_t n;
    };
    const Case cases[] = {
        {"no session", nullptr, samples, counts, 1},  {"no samples", s, nullptr, counts, 1},
        {"no counts", s, samples, nullptr, 1},        {"no clips", s, samples, counts, 0},
        {"a negative count", s, samples, counts, -1},
    };
    for (const Case& c : cases) {
        for (const auto hook : {auralis::cohere_run_batch, auralis::canary_run_batch}) {
            EXPECT_EQ(hook(c.session, c.samples, c.counts, c.n, nullptr), AURALIS_STATUS_INVALID_ARGUMENT) << c.what;
        }
    }
}

}  // namespace
