// The token material of Whisper decoder prompts: the window prompt's order,
// the extension's initial_prompt and prompt_tokens with their refusals and
// budgets, the transcript prefix, the glossary from the run's vocabulary and
// context, the previous text with its trimmed entries and budget, and the
// language token of multilingual and English-only models.
#include "arch/whisper/whisper_prompts.h"

#include <gtest/gtest.h>

#include <memory>

#include "log_capture.h"
#include "whisper_graph_session.h"

namespace {

namespace aw = auralis::whisper;
using log_capture::LogCapture;

class WhisperPrompts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const int64_t vocab : {int64_t(51865), int64_t(51864)}) {
            whisper_fixture::Options o;
            o.enc_layers = 1;
            o.dec_layers = 1;
            o.d_model = 8;
            o.ffn = 16;
            o.vocab = vocab;
            if (vocab == 51864) o.languages = {"en"};
            models_.push_back(std::make_unique<whisper_graphs::Loaded>(whisper_fixture::describe(o)));
        }
    }
    static void TearDownTestSuite() { models_.clear(); }

    static const aw::WhisperModel& multilingual() { return models_[0]->model(); }
    static const aw::WhisperModel& english() { return models_[1]->model(); }
    static const whisper_fixture::TokenIds& ids() { return models_[0]->description.ids; }

    static std::vector<int32_t> encode(const std::string& text) {
        std::vector<int32_t> out;
        EXPECT_EQ(multilingual().vocabulary.encode(text, out), AURALIS_STATUS_OK);
        return out;
    }

    static auralis_whisper_run_ext ext() {
        auralis_whisper_run_ext e;
        auralis_whisper_run_ext_init(&e);
        return e;
    }

    static std::vector<std::unique_ptr<whisper_graphs::Loaded>> models_;
};

std::vector<std::unique_ptr<whisper_graphs::Loaded>> WhisperPrompts::models_;

std::vector<int32_t> cat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(WhisperPrompts, AWindowPromptFollowsItsOrder) {
    const std::vector<int32_t> caller{300, 301}, prefix{400, 401, 402};
    aw::PromptPlan plan;
    plan.startofprev = ids().prev;
    plan.budget = 223;
    plan.first_window = true;
    plan.caller = &caller;
    plan.sot = ids().sot;
    plan.language = ids().language(2);
    plan.task = ids().transcribe;
    plan.no_timestamps = ids().nots;
    plan.prefix = &prefix;
    int32_t sot_index = -1;
    EXPECT_EQ(aw::decoder_prompt(plan, &sot_index),
              (std::vector<int32_t>{ids().prev, 300, 301, ids().sot, ids().language(2), ids().transcribe, ids().nots,
                                    400, 401, 402}));
    EXPECT_EQ(sot_index, 3);
    plan.first_window = false;  // later windows: no caller prompt (FIRST_SEGMENT) and no prefix
    plan.no_timestamps = -1;
    EXPECT_EQ(aw::decoder_prompt(plan, &sot_index),
              (std::vector<int32_t>{ids().sot, ids().language(2), ids().transcribe}));
    EXPECT_EQ(sot_index, 0);
    plan.all_segments = true;
    EXPECT_EQ(aw::decoder_prompt(plan, &sot_index)[0], ids().prev);
}

TEST_F(WhisperPrompts, ThePreviousTextDropsTheClosingTimestampOfPairsAndKeepsTheBudget) {
    const int32_t t1 = ids().timestamp(50), t2 = ids().timestamp(100);
    const std::vector<std::vector<int32_t>> history{{ids().timestamp(0), 10, t1, t1}, {t1, t2}, {t1, 11, 12, t2}};
    const std::vector<int32_t> caller{300, 301, 302};
    aw::PromptPlan plan;
    plan.startofprev = ids().prev;
    plan.budget = 223;
    plan.conditioning = true;
    plan.caller = &caller;
    plan.history = &history;
    plan.timestamp_begin = ids().timestamp_begin;
    plan.n_vocab = ids().vocab;
    plan.sot = ids().sot;
    int32_t sot_index = 0;
    const std::vector<int32_t> joined{ids().timestamp(0), 10, t1, t1, t2, t1, 11, 12, t2};
    EXPECT_EQ(aw::decoder_prompt(plan, &sot_index), cat(cat({ids().prev}, joined), {ids().sot}));
    plan.budget = 4;
    EXPECT_EQ(aw::decoder_prompt(plan, &sot_index), (std::vector<int32_t>{ids().prev, t1, 11, 12, t2, ids().sot}));
    plan.all_segments = true;  // the caller prompt first, then what the budget leaves
    EXPECT_EQ(aw::decoder_prompt(plan, &sot_index), (std::vector<int32_t>{ids().prev, 300, 301, 302, t2, ids().sot}));
    EXPECT_EQ(sot_index, 5);
}

TEST_F(WhisperPrompts, InitialPromptsAreTrimmedAndRefuseWrittenSpecialTokens) {
    const int32_t eot = aw::whisper_eot(multilingual()), sop = aw::startofprev_id(multilingual());
    EXPECT_EQ(sop, ids().prev);
    std::vector<int32_t> out{1};
    auralis_whisper_run_ext e = ext();
    e.initial_prompt = " \n\t ";
    EXPECT_EQ(aw::extension_prompt(multilingual(), e, sop, eot, out), AURALIS_STATUS_OK);
    EXPECT_TRUE(out.empty());
    e.initial_prompt = "hello world\n";
    EXPECT_EQ(aw::extension_prompt(multilingual(), e, sop, eot, out), AURALIS_STATUS_OK);
    EXPECT_EQ(out, encode(" hello world"));
    for (const char* text : {"say <|zz|> now", "a <| b", "<|"}) {
        e.initial_prompt = text;
        EXPECT_EQ(aw::extension_prompt(multilingual(), e, sop, eot, out), AURALIS_STATUS_OK) << text;
        EXPECT_EQ(out, encode(std::string(" ") + text)) << text;
    }
    LogCapture log;
    e.initial_prompt = "hi <|en|> there";
    EXPECT_EQ(aw::extension_prompt(multilingual(), e, sop, eot, out), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("whisper run: initial_prompt contains disallowed special token \"<|en|>\" (id " +
                        std::to_string(ids().language(0)) + ")"))
        << log.all();
}

TEST_F(WhisperPrompts, PromptTokensWinUnlessEmptyAndAreChecked) {
    const int32_t eot = aw::whisper_eot(multilingual()), sop = ids().prev;
    std::vector<int32_t> out;
    auralis_whisper_run_ext e = ext();
    e.initial_prompt = "hello";
    const int32_t given[] = {5, sop, 7};
    e.prompt_tokens = given;
    e.n_prompt_tokens = 0;
    EXPECT_EQ(aw::extension_prompt(multilingual(), e, sop, eot, out), AURALIS_STATUS_OK);
    EXPECT_EQ(out, encode(" hello"));
    LogCapture log;
    e.n_prompt_tokens = 3;  // the start-of-previous id at index 1 is no marker
    EXPECT_EQ(aw::extension_prompt(multilingual(), e, sop, eot, out), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("prompt_tokens[1] = " + std::to_string(sop) + " is not a text token")) << log.all();
    const int32_t text_only[] = {5, 6, 7};
    e.prompt_tokens = text_only;
    EXPECT_EQ(aw::extension_prompt(multilingual(), e, sop, eot, out), AURALIS_STATUS_OK);
    EXPECT_EQ(out, (std::vector<int32_t>{5, 6, 7}));
    const int32_t leading[] = {sop, 6};
    e.prompt_tokens = leading;
    e.n_prompt_tokens = 2;
    EXPECT_EQ(aw::extension_prompt(multilingual(), e, sop, eot, out), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("whisper run: prompt_tokens must not include <|startofprev|> (id " + std::to_string(sop) +
                        ") at index 0; the library prepends it."))
        << log.all();
}

TEST_F(WhisperPrompts, CallerPromptsKeepTheirLastIdsWithinEachBudget) {
    const int32_t eot = aw::whisper_eot(multilingual());
    std::vector<int32_t> long_prompt;
    for (int32_t i = 0; i < 300; ++i) long_prompt.push_back(1000 + i);
    auralis_run_params params;
    auralis_run_params_init(&params);
    EXPECT_EQ(aw::prompt_budget(multilingual(), 0), 223);
    EXPECT_EQ(aw::prompt_budget(multilingual(), 50), 50);
    for (const int32_t budget : {223, 203, 0, -5}) {
        std::vector<int32_t> out;
        ASSERT_EQ(aw::whisper_prompt_tokens(params, ids().prev, multilingual(), eot, long_prompt, budget, out),
                  AURALIS_STATUS_OK);
        const size_t kept = size_t(std::max(budget, 0));
        EXPECT_EQ(out, std::vector<int32_t>(long_prompt.end() - std::ptrdiff_t(kept), long_prompt.end())) << budget;
    }
}

TEST_F(WhisperPrompts, TheGlossaryRendersTheTermsThenTheContextWithinTheBudget) {
    const int32_t eot = aw::whisper_eot(multilingual());
    const char* terms[] = {"a", "b"};
    auralis_run_params params;
    auralis_run_params_init(&params);
    params.vocabulary = terms;
    params.n_vocabulary = 2;
    params.prompt = "  hello world ";
    std::vector<int32_t> out;
    ASSERT_EQ(aw::whisper_prompt_tokens(params, ids().prev, multilingual(), eot, {}, 223, out), AURALIS_STATUS_OK);
    EXPECT_EQ(out, cat(encode(" Glossary: a, b"), encode(" hello world")));
    LogCapture log;
    ASSERT_EQ(aw::whisper_prompt_tokens(params, ids().prev, multilingual(), eot, {}, int32_t(out.size()) - 1, out),
              AURALIS_STATUS_OK);
    EXPECT_TRUE(log.has(auralis::kLogWarning, "whisper run: ")) << log.all();
    EXPECT_TRUE(log.has("prompt budget")) << log.all();
    EXPECT_EQ(aw::whisper_prompt_tokens(params, -1, multilingual(), eot, {}, 223, out), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has("whisper run: model has no <|startofprev|> token; prompting unavailable")) << log.all();
}

TEST_F(WhisperPrompts, TranscriptPrefixesAreTrimmedAndCheckedForControlTokens) {
    std::vector<int32_t> out{9};
    EXPECT_EQ(aw::whisper_prefix_tokens(multilingual(), "   ", out), AURALIS_STATUS_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(aw::whisper_prefix_tokens(multilingual(), nullptr, out), AURALIS_STATUS_OK);
    EXPECT_EQ(aw::whisper_prefix_tokens(multilingual(), "hello world ", out), AURALIS_STATUS_OK);
    EXPECT_EQ(out, encode(" hello world"));
    LogCapture log;
    EXPECT_NE(aw::whisper_prefix_tokens(multilingual(), "hello <|endoftext|>", out), AURALIS_STATUS_OK);
    EXPECT_TRUE(out.empty());
}

TEST_F(WhisperPrompts, LanguageCodesNameTheirTokens) {
    const struct {
        bool multilingual;
        const char* code;
        auralis_status status;
        int32_t token;
        const char* message;
    } cases[] = {
        {true, nullptr, AURALIS_STATUS_OK, -1, nullptr},
        {true, "", AURALIS_STATUS_OK, -1, nullptr},
        {true, "de", AURALIS_STATUS_OK, 50261, nullptr},
        {true, "zz", AURALIS_STATUS_INVALID_ARGUMENT, -1, "whisper run: language 'zz' not in model's language table"},
        {false, "en", AURALIS_STATUS_OK, -1, nullptr},
        {false, "EN", AURALIS_STATUS_INVALID_ARGUMENT, -1,
         "whisper run: language 'EN' is not supported by this non-multilingual model (only 'en')"},
        {false, "fr", AURALIS_STATUS_INVALID_ARGUMENT, -1, "non-multilingual model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code != nullptr ? c.code : "(none)");
        LogCapture log;
        int32_t token = 7;
        EXPECT_EQ(aw::whisper_language_token(c.multilingual ? multilingual() : english(), c.code, &token), c.status);
        EXPECT_EQ(token, c.token);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << log.all();
        }
    }
}

}  // namespace
