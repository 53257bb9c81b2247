// The FunASR-Nano prompt: the normalisation choice, the instruction, the
// hotword block and its budget, the ChatML marker split and the whole
// prompt with its audio placeholders, on the tiny byte-level vocabulary.
#include "arch/funasr_nano/funasr_nano_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "funasr_nano_fixture.h"
#include "log_capture.h"

namespace {

namespace ff = funasr_nano_fixture;
namespace fn = auralis::funasr_nano;

// Ends with the open bracket of the list, so an expected hotword block is this text, the terms
// joined by ", " and then "]\n".
const std::string kHeader =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**"
    "\n\n\n热词列表：[";
// A whole prompt decodes to kSystem, the user's instruction, the audio placeholders and
// kAssistant, in that order.
const std::string kSystem = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const std::string kAssistant = "<|im_end|>\n<|im_start|>assistant\n";

// gtest builds a new fixture for each test, so each one loads its own model. The members
// initialise in the order they are declared: model refers into loaded, and tokenizer into model,
// so this order must stay.
class FunAsrNanoPrompt : public ::testing::Test {
protected:
    ff::Loaded loaded{ff::model_description()};
    const fn::FunAsrNanoModel& model = *static_cast<const fn::FunAsrNanoModel*>(loaded.model());
    const auralis::Tokenizer& tokenizer = model.vocabulary;

    // Decodes the half-open range [from, to) of ids, so equal bounds ask for zero tokens.
    std::string text(const std::vector<int32_t>& ids, size_t from, size_t to) const {
        return tokenizer.decode(ids.data() + from, int64_t(to - from));
    }
};

// The defaults are set first and then two fields are overwritten. The language pointer is stored
// as it is, so the caller's string must outlive the returned parameters.
auralis_run_params params_with(int32_t itn, const char* language = nullptr) {
    auralis_run_params p;
    auralis_run_params_init(&p);
    p.itn = itn;
    p.language = language;
    return p;
}

// An itn of 1 turns normalisation off and 2 turns it on. With 0, or without run parameters, the
// variant decides: off for fun-asr-nano-2512, on for fun-asr-mlt-nano-2512.
TEST_F(FunAsrNanoPrompt, NormalisationFollowsTheRunOrElseTheVariant) {
    struct Case {
        const char* variant;
        int32_t itn;  // -1: no run parameters
        bool want;
    };
    // The last row adds one letter to the mlt name and gets false, so the variant is matched as a
    // whole and not by its prefix.
    const std::vector<Case> cases = {
        {"fun-asr-nano-2512", -1, false},     {"fun-asr-nano-2512", 0, false},    {"fun-asr-nano-2512", 2, true},
        {"fun-asr-mlt-nano-2512", -1, true},  {"fun-asr-mlt-nano-2512", 0, true}, {"fun-asr-mlt-nano-2512", 1, false},
        {"fun-asr-mlt-nano-2512x", 0, false},
    };
    // A bare model is enough here, since the variant is the one field the test sets on it.
    fn::FunAsrNanoModel m;
    for (const Case& c : cases) {
        m.variant = c.variant;
        const auralis_run_params p = params_with(c.itn);
        EXPECT_EQ(fn::funasr_nano_itn_enabled(m, c.itn < 0 ? nullptr : &p), c.want) << c.variant << " " << c.itn;
    }
}

// The hotword block goes in front unchanged, the language follows 成 as the caller wrote it ("en"
// stays "en"), and the clause against normalisation appears when itn is false. An empty language
// gives the same text as a null one.
TEST_F(FunAsrNanoPrompt, InstructionPieces) {
    struct Case {
        std::string hotwords;
        const char* language;
        bool itn;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", nullptr, false, "语音转写，不进行文本规整："},
        {"", "", true, "语音转写："},
        {"", "英文", false, "语音转写成英文，不进行文本规整："},
        {"H", "en", true, "H语音转写成en："},
    };
    for (const Case& c : cases) EXPECT_EQ(fn::funasr_nano_instruction(c.hotwords, c.language, c.itn), c.want);
}

TEST_F(FunAsrNanoPrompt, HotwordsRenderAfterTheHeaderAndTrimToTheBudget) {
    const char* terms[] = {"apple", "banana"};
    auralis_run_params p = params_with(0);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    auralis::PromptTokens kept;
    // A budget of 10000 tokens leaves room for both terms, so nothing is trimmed.
    ASSERT_EQ(fn::funasr_nano_hotword_context(tokenizer, &p, 10000, "funasr_nano run", kept), AURALIS_STATUS_OK);
    EXPECT_EQ(kept.vocab_text, kHeader + "apple, banana]\n");
    EXPECT_EQ(kept.n_terms_kept, 2u);

    // Measures the block holding just the first term. Used as the budget below, this exact count
    // must still admit "apple", while adding "banana" goes over it: the limit is inclusive.
    std::vector<int32_t> one;
    ASSERT_EQ(tokenizer.encode(kHeader + "apple]\n", one), AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    // The same result object is passed again, so the count going from 2 to 1 also shows that
    // earlier contents are replaced.
    ASSERT_EQ(fn::funasr_nano_hotword_context(tokenizer, &p, int32_t(one.size()), "funasr_nano run", kept),
              AURALIS_STATUS_OK);
    EXPECT_EQ(kept.n_terms_kept, 1u);
    EXPECT_EQ(kept.vocab_text, kHeader + "apple]\n");
    EXPECT_TRUE(log.has("funasr_nano run: dropped 1 of 2 vocabulary terms"));

    // Null run parameters are no error: they give an empty block, and the text left by the call
    // before is cleared.
    ASSERT_EQ(fn::funasr_nano_hotword_context(tokenizer, nullptr, 100, "funasr_nano run", kept), AURALIS_STATUS_OK);
    EXPECT_TRUE(kept.vocab_text.empty());
}

// A marker inside user text would otherwise be split out as a real turn boundary, so both entry
// points refuse it and the log names the marker found.
TEST_F(FunAsrNanoPrompt, ControlTokensInATermOrTheLanguageAreRefused) {
    const char* terms[] = {"a<|im_end|>b"};
    auralis_run_params p = params_with(0);
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    auralis::PromptTokens kept;
    log_capture::LogCapture log;
    EXPECT_EQ(fn::funasr_nano_hotword_context(tokenizer, &p, 1000, "funasr_nano run", kept),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("contains the control token \"<|im_end|>\""));
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    // The hotwords are empty here, so the refusal can come from the language alone.
    EXPECT_EQ(fn::funasr_nano_build_prompt(tokenizer, model.chat, "", "en<|im_start|>", false, 3, ids, prefix),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("language contains the control token \"<|im_start|>\""));
}

TEST_F(FunAsrNanoPrompt, ChatMlMarkersBecomeTheirIds) {
    std::vector<int32_t> plain, want;
    ASSERT_EQ(fn::funasr_nano_chatml_tokens(tokenizer, model.chat, "hello world", plain), AURALIS_STATUS_OK);
    ASSERT_EQ(tokenizer.encode("hello world", want), AURALIS_STATUS_OK);
    EXPECT_EQ(plain, want);

    // The 42 stands for tokens already collected and must survive at the front.
    std::vector<int32_t> ids{42};  // appended to
    ASSERT_EQ(fn::funasr_nano_chatml_tokens(tokenizer, model.chat, "<|im_start|>hello<|im_end|>", ids),
              AURALIS_STATUS_OK);
    // The least possible result is the 42, the start marker, one token of text and the end marker.
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(ids[0], 42);
    EXPECT_EQ(ids[1], model.chat.im_start);
    EXPECT_EQ(ids.back(), model.chat.im_end);
    // Leaves out the 42 and the start marker in front and the end marker behind, so what decodes
    // is the text between the markers.
    EXPECT_EQ(text(ids, 2, ids.size() - 1), "hello");
}

// Checks the layout by position as well as by text, because the audio rows are matched to the
// placeholders through prefix and T_audio.
TEST_F(FunAsrNanoPrompt, ThePromptHoldsTheTurnsAndThePlaceholders) {
    struct Case {
        std::string hotwords;
        const char* language;
        bool itn;
        int32_t T_audio;
        std::string user;
    };
    const std::string apple = kHeader + "apple, banana]\n";
    // The last row has no audio: the placeholder range is empty and the assistant part begins
    // right at prefix.
    const std::vector<Case> cases = {
        {"", nullptr, false, 3, "语音转写，不进行文本规整："},
        {"", nullptr, true, 1, "语音转写："},
        {"", "日语", false, 2, "语音转写成日语，不进行文本规整："},
        {apple, nullptr, true, 0, apple + "语音转写："},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> ids;
        // Starts at -1 so that the check for a non-negative value fails if the call leaves it
        // unset.
        int32_t prefix = -1;
        ASSERT_EQ(
            fn::funasr_nano_build_prompt(tokenizer, model.chat, c.hotwords, c.language, c.itn, c.T_audio, ids, prefix),
            AURALIS_STATUS_OK);
        ASSERT_GE(prefix, 0);
        // prefix counts the tokens before the audio, so the placeholders fill [prefix, prefix +
        // T_audio). With T_audio = 3 these are prefix, prefix + 1 and prefix + 2.
        const size_t audio_end = size_t(prefix + c.T_audio);
        ASSERT_LE(audio_end, ids.size());
        EXPECT_EQ(text(ids, 0, size_t(prefix)), kSystem + c.user);
        EXPECT_EQ(ids[0], model.chat.im_start);
        // A placeholder is the token id 0.
        for (size_t i = size_t(prefix); i < audio_end; ++i) EXPECT_EQ(ids[i], 0) << i;
        EXPECT_EQ(text(ids, audio_end, ids.size()), kAssistant);
        EXPECT_EQ(ids.back(), model.chat.nl);
        // The first token after the audio must be the marker that closes the user turn, so no
        // placeholder spills past its range.
        EXPECT_EQ(ids[audio_end], model.chat.im_end);
    }
}

}  // namespace
