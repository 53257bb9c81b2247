// The Moonshine run: the greedy loop against scripted step outputs (end of
// stream, position cap, repetition, abort, a failing step), the result's
// text, and whole runs of forced-output model files through the public API
// on the CPU (the host-stepped road), including batches on the serial road.
#include "arch/moonshine/moonshine_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_batch.h"
#include "arch/moonshine/moonshine_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "moonshine_fixture.h"
#include "runtime/repetition_guard.h"

namespace {

namespace mf = moonshine_fixture;

auralis::MoonshineHparams loop_hparams(int32_t cap) {
    auralis::MoonshineHparams hp;
    hp.eos_token_id = mf::kEos;
    hp.dec_max_position_embeddings = cap;
    return hp;
}

// A step that answers script[n_past - 1] and records what it was fed.
struct Script {
    std::vector<int32_t> answers;
    std::vector<int32_t> fed;
    auralis::MoonshineStep step() {
        return [this](int32_t token, int32_t n_past, int32_t& next) {
            EXPECT_EQ(n_past, int32_t(fed.size()) + 1);
            fed.push_back(token);
            next = answers.at(size_t(n_past - 1));
            return AURALIS_STATUS_OK;
        };
    }
};

TEST(MoonshineGreedyLoop, StopsAtEndOfStreamTheCapOrARepetition) {
    struct Case {
        const char* what;
        int32_t cap;
        int32_t first;
        std::vector<int32_t> answers;
        size_t kept;
        auralis_status status;
        const char* warning;
    };
    std::vector<int32_t> counting, cycling;
    for (int32_t i = 0; i < 40; ++i) counting.push_back(3 + i % 37);
    for (int32_t i = 0; i < 127; ++i) cycling.push_back(std::vector<int32_t>{11, 12, 10}[size_t(i % 3)]);
    const std::vector<Case> cases = {
        {"eos first", 128, mf::kEos, {}, 0, AURALIS_STATUS_OK, nullptr},
        {"eos later", 128, 5, {6, 7, mf::kEos}, 3, AURALIS_STATUS_OK, nullptr},
        {"the position cap", 18, 3, counting, 18, AURALIS_STATUS_OUTPUT_TRUNCATED,
         "moonshine run: output truncated at 18 tokens — decode reached the position cap (18) before end-of-stream"},
        {"a 3-token cycle", 128, 10, cycling, 3, AURALIS_STATUS_OUTPUT_REPETITION,
         "moonshine run: output began repeating a 3-token block; decode stopped with the repeats dropped (3 tokens "
         "kept)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auralis_session session;
        Script script{c.answers, {}};
        std::vector<int32_t> tokens;
        log_capture::LogCapture log;
        ASSERT_EQ(auralis::moonshine_greedy_decode(session, loop_hparams(c.cap), c.first, script.step(), tokens),
                  AURALIS_STATUS_OK);
        EXPECT_EQ(tokens.size(), c.kept);
        EXPECT_EQ(auralis::stop_status(session), c.status);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogWarning, c.warning)) << log.all();
        }
        if (!tokens.empty()) {
            EXPECT_EQ(tokens[0], c.first);
        }
    }
}

TEST(MoonshineGreedyLoop, FeedsEachTokenBackAndStopsTheCycleAfter66) {
    auralis_session session;
    Script script;
    for (int32_t i = 0; i < 127; ++i) script.answers.push_back(std::vector<int32_t>{11, 12, 10}[size_t(i % 3)]);
    std::vector<int32_t> tokens;
    log_capture::LogCapture quiet;
    ASSERT_EQ(auralis::moonshine_greedy_decode(session, loop_hparams(128), 10, script.step(), tokens), 0);
    EXPECT_EQ(tokens, (std::vector<int32_t>{10, 11, 12}));
    ASSERT_EQ(script.fed.size(), 65u);  // 66 tokens: the first and 65 steps
    EXPECT_EQ(script.fed[0], 10);
    EXPECT_EQ(script.fed[1], 11);
    EXPECT_TRUE(session.truncated);
    EXPECT_TRUE(session.repetition);
}

TEST(MoonshineGreedyLoop, AbortAndFailingStepsEndTheLoop) {
    {
        auralis_session session;
        int calls = 0;
        session.abort_cb = [](void* user) { return ++*static_cast<int*>(user) > 2; };
        session.abort_user_data = &calls;
        Script script{{4, 5, 6, 7}, {}};
        std::vector<int32_t> tokens;
        EXPECT_EQ(auralis::moonshine_greedy_decode(session, loop_hparams(128), 3, script.step(), tokens),
                  AURALIS_STATUS_ABORTED);
        EXPECT_TRUE(session.aborted);
        EXPECT_EQ(script.fed.size(), 2u);
    }
    auralis_session session;
    const auralis::MoonshineStep failing = [](int32_t, int32_t, int32_t&) { return AURALIS_STATUS_BACKEND_ERROR; };
    std::vector<int32_t> tokens;
    EXPECT_EQ(auralis::moonshine_greedy_decode(session, loop_hparams(128), 3, failing, tokens),
              AURALIS_STATUS_BACKEND_ERROR);
}

TEST(MoonshineResultText, DropsOneLeadingSpaceFromTheTextOnly) {
    auralis::Tokenizer vocabulary;
    vocabulary.tokens = {"<unk>", "\xE2\x96\x81\xE2\x96\x81", "a",
                         "\xE2\x96\x81"
                         "b"};
    vocabulary.kind = auralis::kSentencePiece;
    struct Case {
        std::vector<int32_t> ids;
        const char* text;
        const char* raw;
    };
    for (const Case& c : {Case{{3, 2}, "ba", " ba"}, Case{{1, 2}, " a", "  a"}}) {
        auralis_session session;
        auralis::moonshine_store_text(session, vocabulary, c.ids);
        EXPECT_EQ(session.text, c.text);
        EXPECT_EQ(session.raw_text, c.raw);
        ASSERT_EQ(session.segments.size(), 1u);
        EXPECT_EQ(session.segments[0].text, c.text);
        EXPECT_TRUE(session.valid);
    }
    auralis_session session;
    auralis::moonshine_store_text(session, vocabulary, {});
    EXPECT_TRUE(session.segments.empty());
    EXPECT_FALSE(session.valid);
}

class MoonshineRuns : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("moonshine_run"); }
    void TearDown() override {
        auralis_session_free(session_);
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    void load(const std::map<int32_t, int32_t>& next, int64_t positions = 128) {
        mf::Geometry g;
        g.positions = positions;
        fixture::ModelSpec description = mf::model_description(g);
        mf::force(description, g, next);
        const std::string path = folder_ + "/m.gguf";
        description.write(path);
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = AURALIS_BACKEND_CPU;
        ASSERT_EQ(auralis_model_load_file(path.c_str(), &params, &model_), AURALIS_STATUS_OK);
        const auralis_session_params session_params = mf::one_thread();
        ASSERT_EQ(auralis_session_init(model_, &session_params, &session_), AURALIS_STATUS_OK);
    }
    auralis::MoonshineSession& session() { return *static_cast<auralis::MoonshineSession*>(session_); }

    std::string folder_;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

TEST_F(MoonshineRuns, TranscribesTheForcedTextAndReusesTheCache) {
    load(mf::chain({10, 11, 12}));
    const std::vector<float> pcm = mf::clip(4000);
    ASSERT_EQ(auralis_run(session_, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_result_text(session_), "w10 w11 w12");
    EXPECT_EQ(session_->raw_text, " w10 w11 w12");
    EXPECT_EQ(session_->segments.size(), 1u);
    const ggml_backend_buffer_t cache = session().kv.buffer;
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(session().kv.n_ctx, 128);
    EXPECT_EQ(session().kv.n_past, 4);  // start and three tokens; eos is never written
    const std::vector<float> other = mf::clip(4000, 9);
    ASSERT_EQ(auralis_run(session_, other.data(), int32_t(other.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_result_text(session_), "w10 w11 w12");
    EXPECT_EQ(session().kv.buffer, cache);  // an equal-length clip keeps the cache
    const std::vector<float> longer = mf::clip(8000);
    ASSERT_EQ(auralis_run(session_, longer.data(), int32_t(longer.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(session().kv.T_enc, 61);
}

TEST_F(MoonshineRuns, ReportsAClipTooShortBeforeAnyGraph) {
    load(mf::chain({10}));
    const std::vector<float> pcm = mf::clip(255);  // 256 samples give the first frame
    log_capture::LogCapture log;
    EXPECT_EQ(auralis_run(session_, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_INPUT_TOO_SHORT);
    EXPECT_TRUE(log.has("moonshine encoder: input too short (n_samples=255 produces T_enc<=0)")) << log.all();
    EXPECT_EQ(session().kv.buffer, nullptr);
    const std::vector<float> shortest = mf::clip(256);
    EXPECT_EQ(auralis_run(session_, shortest.data(), int32_t(shortest.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(session().n_enc, 1);
}

TEST_F(MoonshineRuns, StopsARepeatingDecodeWithOneCopyKept) {
    load(mf::cycle({10, 11, 12}));
    const std::vector<float> pcm = mf::clip(4000);
    log_capture::LogCapture log;
    ASSERT_EQ(auralis_run(session_, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OUTPUT_REPETITION);
    EXPECT_STREQ(auralis_result_text(session_), "w10 w11 w12");
    EXPECT_TRUE(log.has(auralis::kLogWarning, "moonshine run: output began repeating a 3-token block")) << log.all();
}

TEST_F(MoonshineRuns, BatchesRunClipByClipOnTheCpu) {
    load(mf::chain({10, 11}));
    const std::vector<float> a = mf::clip(4000), b = mf::clip(6000, 5);
    const float* clips[] = {a.data(), nullptr, b.data()};
    const int32_t counts[] = {int32_t(a.size()), 10, int32_t(b.size())};
    ASSERT_EQ(auralis::moonshine_run_batch(session_, clips, counts, 3, nullptr), AURALIS_STATUS_OK);
    ASSERT_EQ(session_->batch_results.size(), 3u);
    EXPECT_EQ(session_->batch_results[0].text, "w10 w11");
    EXPECT_EQ(session_->batch_results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session_->batch_results[2].text, "w10 w11");
    EXPECT_EQ(session_->batch_results[2].status, AURALIS_STATUS_OK);

    // Asked before every clip and during each run: yes once two clips are done.
    session_->abort_cb = [](void* user) { return static_cast<auralis_session*>(user)->batch_results.size() == 2; };
    session_->abort_user_data = session_;
    const float* three[] = {a.data(), a.data(), b.data()};
    const int32_t lengths[] = {int32_t(a.size()), int32_t(a.size()), int32_t(b.size())};
    EXPECT_EQ(auralis::moonshine_run_batch(session_, three, lengths, 3, nullptr), AURALIS_STATUS_ABORTED);
    EXPECT_EQ(session_->batch_results.size(), 2u);
}

}  // namespace
