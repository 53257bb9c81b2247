// Canary's prompt rules by table: the run's languages, task and
// punctuation, the language tokens, the advertised pairs, both prompt
// formats and the prefix's tokens within its language's range.
#include "arch/canary/canary_prompt.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "arch/canary/canary_model.h"
#include "canary_fixture.h"
#include "log_capture.h"

namespace {

using canary_fixture::token_id;

// Keeps one loaded model per test for the rules that need a real vocabulary and real token ids.
class CanaryPrompt : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("canary_prompt"); }
    void TearDown() override {
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    // The reference returned is to the model held by the fixture, so a second load() in the same
    // test would leave it dangling. Tests that want to alter the hyperparameters copy them first,
    // because the model is const here.
    const auralis::CanaryModel& load(const canary_fixture::Options& o) {
        const std::string path = folder_ + "/model.gguf";
        canary_fixture::make_canary_file(o).write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        auralis_model_free(model_);
        // Cleared so that a failed load can't leave the freed pointer behind for TearDown.
        model_ = nullptr;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        return *static_cast<const auralis::CanaryModel*>(model_);
    }
    std::string folder_;
    auralis_model* model_ = nullptr;
};

// Needs no model, so it is a plain TEST. The rows pin three rules: a null language means "en"; the
// target language counts only when the task is translation, so de with target en transcribes as de
// to de; and punctuation is on unless switched off. The last row translates with no target: the
// target falls back to the source, but translate stays true.
TEST(CanaryRunChoice, LanguagesTaskAndPunctuation) {
    auralis_run_params p;
    auralis_run_params_init(&p);
    struct Case {
        const char* language;
        const char* target;
        int32_t task, pnc;
        const char* want_source;
        const char* want_target;
        bool want_translate, want_pnc;
    } cases[] = {
        {nullptr, nullptr, AURALIS_TASK_TRANSCRIBE, AURALIS_TOGGLE_DEFAULT, "en", "en", false, true},
        {"de", "en", AURALIS_TASK_TRANSCRIBE, AURALIS_TOGGLE_ON, "de", "de", false, true},
        {"de", "en", AURALIS_TASK_TRANSLATE, AURALIS_TOGGLE_OFF, "de", "en", true, false},
        {"de", nullptr, AURALIS_TASK_TRANSLATE, AURALIS_TOGGLE_DEFAULT, "de", "de", true, true},
    };
    // The one parameter struct is reused, so all four fields are assigned on every pass and
    // nothing carries over from the row before.
    for (const Case& c : cases) {
        p.language = c.language;
        p.target_language = c.target;
        p.task = c.task;
        p.pnc = c.pnc;
        const auralis::canary::RunChoice r = auralis::canary::run_choice(&p);
        EXPECT_EQ(r.source, c.want_source);
        EXPECT_EQ(r.target, c.want_target);
        EXPECT_EQ(r.translate, c.want_translate);
        EXPECT_EQ(r.pnc, c.want_pnc);
    }
    // Null parameters give the same source language as a null language.
    EXPECT_EQ(auralis::canary::run_choice(nullptr).source, "en");
}

// The first format has five tokens: start, source language, task, target language, punctuation.
TEST_F(CanaryPrompt, FirstFormatTokens) {
    const auralis::CanaryModel& m = load({});
    // A copy, so that the special ids can be set to -1 below to imitate a model that lacks those
    // tokens.
    auralis::canary::CanaryHparams hp = m.hparams;
    const int32_t sot = token_id("<|startoftranscript|>"), en = token_id("<|en|>"), de = token_id("<|de|>");
    const int32_t asr = token_id("<|transcribe|>"), translate = token_id("<|translate|>");
    const int32_t pnc = token_id("<|pnc|>"), nopnc = token_id("<|nopnc|>");
    using auralis::canary::build_prompt_canary;
    EXPECT_EQ(build_prompt_canary(hp, en, en, false, true), (std::vector<int32_t>{sot, en, asr, en, pnc}));
    EXPECT_EQ(build_prompt_canary(hp, de, en, true, true), (std::vector<int32_t>{sot, de, translate, en, pnc}));
    // The translate argument is false here, yet the translate token is expected: source and target
    // that differ are enough to select it. With de and en the prompt reads start, de, translate,
    // en, nopnc.
    EXPECT_EQ(build_prompt_canary(hp, de, en, false, false), (std::vector<int32_t>{sot, de, translate, en, nopnc}));
    // A language id of -1 means no such token, and the builder answers with an empty prompt
    // instead of a partial one.
    EXPECT_TRUE(build_prompt_canary(hp, -1, en, false, true).empty());
    hp.special.translate = -1;  // a model without it transcribes even a translation
    EXPECT_EQ(build_prompt_canary(hp, de, en, true, true), (std::vector<int32_t>{sot, de, asr, en, pnc}));
    // Unlike the translate token, which falls back to transcribe, a missing punctuation token has
    // no substitute, so the prompt comes back empty.
    hp.special.nopnc = -1;
    EXPECT_TRUE(build_prompt_canary(hp, en, en, false, false).empty());
}

TEST_F(CanaryPrompt, SecondFormatTokensAndPrefix) {
    canary_fixture::Options o;
    o.format = "canary2";
    o.single_sp = true;
    const auralis::CanaryModel& m = load(o);
    EXPECT_NE(m.features & AURALIS_FEATURE_TRANSCRIPT_PREFIX, 0u);
    auralis::canary::CanaryHparams hp = m.hparams;
    std::vector<int32_t> prefix;
    ASSERT_EQ(auralis::canary::prefix_tokens(m.vocabulary, hp, "hello world", "en", prefix), AURALIS_STATUS_OK);
    ASSERT_EQ(prefix.size(), 2u);
    const int32_t de = token_id("<|de|>"), en = token_id("<|en|>");
    // This format has no task token; translation shows only in the source and target ids standing
    // side by side. The result is ten fixed positions followed by the prefix, so a prefix of two
    // tokens makes twelve ids.
    const std::vector<int32_t> ids = auralis::canary::build_prompt_canary2(m.vocabulary, hp, de, en, true, prefix);
    const std::vector<int32_t> want{token_id("\xE2\x96\x81"),
                                    token_id("<|startofcontext|>"),
                                    token_id("<|startoftranscript|>"),
                                    token_id("<|emo:undefined|>"),
                                    de,
                                    en,
                                    token_id("<|pnc|>"),
                                    token_id("<|noitn|>"),
                                    token_id("<|notimestamp|>"),
                                    token_id("<|nodiarize|>"),
                                    prefix[0],
                                    prefix[1]};
    EXPECT_EQ(ids, want);
    // One missing token of the fixed part is enough to empty the whole prompt, even with a valid
    // prefix.
    hp.special.noitn = -1;
    EXPECT_TRUE(auralis::canary::build_prompt_canary2(m.vocabulary, hp, de, en, true, prefix).empty());
}

// Without single_sp each language encodes with its own slice of the vocabulary, so the same kind
// of text must give ids from different ranges depending on the language passed.
TEST_F(CanaryPrompt, PrefixStaysInItsLanguagesRange) {
    canary_fixture::Options o;
    o.format = "canary2";
    const auralis::CanaryModel& m = load(o);
    const auralis::canary::CanaryHparams& hp = m.hparams;
    EXPECT_NE(m.features & AURALIS_FEATURE_TRANSCRIPT_PREFIX, 0u);
    // The German pieces follow directly after the English ones, so their ids run from
    // english_pieces() up to, but not including, english_pieces() + kGermanPieces.
    const int32_t german = int32_t(canary_fixture::english_pieces());
    std::vector<int32_t> ids;
    ASSERT_EQ(auralis::canary::prefix_tokens(m.vocabulary, hp, "hallo", "de", ids), AURALIS_STATUS_OK);
    ASSERT_FALSE(ids.empty());
    for (int32_t id : ids) {
        EXPECT_GE(id, german);
        EXPECT_LT(id, german + canary_fixture::kGermanPieces);
    }
    ASSERT_EQ(auralis::canary::prefix_tokens(m.vocabulary, hp, "hello", "en", ids), AURALIS_STATUS_OK);
    // ids still held the German tokens before this call, so the exact match also shows that the
    // output is replaced and not appended to.
    EXPECT_EQ(ids, std::vector<int32_t>{token_id("\xE2\x96\x81hello")});
    log_capture::LogCapture logs;
    // Text that spells a special token is refused, which keeps a caller's prefix from adding
    // control tokens to the prompt.
    EXPECT_EQ(auralis::canary::prefix_tokens(m.vocabulary, hp, "hello <|pnc|>", "en", ids),
              AURALIS_STATUS_INVALID_ARGUMENT);
    // French has a language token in this vocabulary but no sub-tokenizer, so it can be a run's
    // language and still not a prefix's.
    EXPECT_EQ(auralis::canary::prefix_tokens(m.vocabulary, hp, "hello", "fr", ids),
              AURALIS_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(logs.has("canary run: no tokenizer for prefix language 'fr'"));
    EXPECT_EQ(auralis::canary::prefix_tokens(m.vocabulary, hp, "", "fr", ids), AURALIS_STATUS_OK);
    EXPECT_TRUE(ids.empty());
}

TEST_F(CanaryPrompt, LanguageTokensAndPairs) {
    const auralis::CanaryModel& m = load({});
    auralis::canary::CanaryHparams hp = m.hparams;
    EXPECT_EQ(auralis::canary::lang_token_id(hp, "de"), token_id("<|de|>"));
    // An unknown or null language gives -1, the value that the prompt builders turn into an empty
    // prompt.
    EXPECT_EQ(auralis::canary::lang_token_id(hp, "es"), -1);
    EXPECT_EQ(auralis::canary::lang_token_id(hp, nullptr), -1);
    EXPECT_TRUE(auralis::canary::pair_advertised(hp, "de", "en"));
    // Pairs have a direction: de to en is listed, en to de is not.
    EXPECT_FALSE(auralis::canary::pair_advertised(hp, "en", "de"));
    EXPECT_FALSE(auralis::canary::pair_advertised(hp, "", "en"));
    // An empty list means that the model advertises no limits, so the pair refused above is now
    // accepted.
    hp.translation_pairs.clear();
    EXPECT_TRUE(auralis::canary::pair_advertised(hp, "en", "de"));
}

}  // namespace
