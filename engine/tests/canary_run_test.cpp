// The Canary run through the public API on the CPU: forced-output models
// transcribe and translate to known text, both prompt formats steer where
// the chain starts, and the language, pair, prefix, context and length rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "canary_fixture.h"
#include "cohere_transcription.h"
#include "fixture/gguf_fixture.h"
#include "log_capture.h"

namespace {

using cohere_transcription::Request;
using cohere_transcription::tone;
using cohere_transcription::transcribe;

// Writes small model files in which a table of token pairs fixes what follows each token, then
// transcribes a tone with them and compares the text. Because the first pair used is the one keyed
// by the last prompt token, the text also shows how the prompt ended. Load and run statuses are
// reported apart, so a refused request can be told from a file that did not load. The words start
// with U+2581 in UTF-8, the SentencePiece mark for a word start, which becomes a space in the raw
// text.
const std::string kHello = "\xE2\x96\x81hello", kWorld = "\xE2\x96\x81world";

class CanaryRun : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("canary_run"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // Two models in one test need different names, since both would otherwise take the path
    // model.gguf.
    std::string write(const canary_fixture::Options& o, const std::string& name = "model.gguf") {
        const std::string path = folder_ + "/" + name;
        canary_fixture::make_canary_file(o).write(path);
        return path;
    }
    std::string folder_;
};

// "canary": the chain starts after the punctuation token.
canary_fixture::Options first_format() {
    // From <|pnc|> the chain gives "hello world", from <|nopnc|> only "world", so a punctuation
    // setting that does not reach the prompt changes the text.
    return canary_fixture::forced(
        {{"<|pnc|>", kHello}, {kHello, kWorld}, {kWorld, "</s>"}, {"<|nopnc|>", kWorld}, {"<|nodiarize|>", kHello}});
}

TEST_F(CanaryRun, TranscribesTranslatesAndFollowsThePunctuationToken) {
    const std::string path = write(first_format());
    const auto plain = transcribe(path, tone(1.0));
    ASSERT_EQ(plain.load, AURALIS_STATUS_OK);
    ASSERT_EQ(plain.run, AURALIS_STATUS_OK);
    EXPECT_EQ(plain.text, "hello world");
    // The raw text keeps the space made by the first word mark; the plain text has it trimmed.
    EXPECT_EQ(plain.raw_text, " hello world");
    EXPECT_EQ(plain.n_segments, 1);
    Request no_pnc;
    no_pnc.pnc = AURALIS_TOGGLE_OFF;
    EXPECT_EQ(transcribe(path, tone(1.0), no_pnc).text, "world");
    Request translate;
    translate.task = AURALIS_TASK_TRANSLATE;
    translate.language = "de";
    translate.target_language = "en";
    // The answer hangs on the punctuation token and not on the languages, so a translation gives
    // the same words. What is checked is that German to English is accepted.
    EXPECT_EQ(transcribe(path, tone(1.0), translate).text, "hello world");
}

TEST_F(CanaryRun, LanguagesAndPairsAreRefused) {
    const std::string path = write(first_format());
    // Only the direction is refused: the test above translates the same two languages from German
    // to English.
    Request unadvertised;
    unadvertised.task = AURALIS_TASK_TRANSLATE;
    unadvertised.language = "en";
    unadvertised.target_language = "de";
    EXPECT_EQ(transcribe(path, tone(1.0), unadvertised).run, AURALIS_STATUS_UNSUPPORTED_LANGUAGE);
    Request unknown;
    unknown.language = "es";
    EXPECT_EQ(transcribe(path, tone(1.0), unknown).run, AURALIS_STATUS_UNSUPPORTED_LANGUAGE);
}

TEST_F(CanaryRun, SecondFormatContinuesThePrefix) {
    canary_fixture::Options o = canary_fixture::forced({{"<|nodiarize|>", kHello}, {kHello, kWorld}, {kWorld, "</s>"}});
    o.format = "canary2";
    const std::string path = write(o);
    EXPECT_EQ(transcribe(path, tone(1.0)).text, "hello world");
    Request prefixed;
    // The prefix is put after the prompt, so the chain resumes from "hello" and generates only
    // "world". The text holds what was generated, while the raw text includes the prefix.
    prefixed.prefix = "hello";
    const auto r = transcribe(path, tone(1.0), prefixed);
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "world");
    EXPECT_EQ(r.raw_text, " hello world");
    Request special;
    special.include_special_tokens = true;
    EXPECT_EQ(transcribe(path, tone(1.0), special).text, "hello world");
}

TEST_F(CanaryRun, PromptAndPrefixAgainstTheContext) {
    canary_fixture::Options o = canary_fixture::forced({{"<|nodiarize|>", kHello}, {kHello, kWorld}, {kWorld, "</s>"}});
    o.format = "canary2";
    const std::string path = write(o);
    log_capture::LogCapture logs;
    Request tight;
    // The first token is read from the output of the prompt itself and needs no position of its
    // own. Feeding it back would need a tenth, so the run ends there and keeps "hello".
    tight.n_ctx = 9;  // exactly the prompt: the first token only
    const auto r = transcribe(path, tone(1.0), tight);
    EXPECT_EQ(r.run, AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text, "hello");
    tight.n_ctx = 10;
    // Nine prompt tokens and two prefix tokens make 11, one more than the context. Unlike the case
    // above this is refused before any output, because the prompt itself does not fit.
    tight.prefix = "hello world";
    EXPECT_EQ(transcribe(path, tone(1.0), tight).run, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.has("canary run: a 11-token decoder prompt does not fit the 10-token decoder context"));
    Request control;
    // This request leaves n_ctx alone, so the refusal is about the control token spelled in the
    // prefix and not about length.
    control.prefix = "hello <|pnc|>";
    EXPECT_EQ(transcribe(path, tone(1.0), control).run, AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST_F(CanaryRun, EncoderLengthAtThePositionTableRunsAndOneFrameMoreIsRefused) {
    const std::string path = write(first_format());
    EXPECT_EQ(transcribe(path, tone(5.11)).run, AURALIS_STATUS_OK);  // 64 encoder frames
    // The 20 ms more bring a 65th encoder frame, for which the position table has no entry.
    EXPECT_EQ(transcribe(path, tone(5.13)).run, AURALIS_STATUS_INPUT_TOO_LONG);
}

TEST_F(CanaryRun, CyclingChainStopsOnRepetition) {
    // No pair leads to the end token, so only the repetition guard can end this run. The text
    // keeps one pass of the cycle and drops the repeats.
    const auto r =
        transcribe(write(canary_fixture::forced({{"<|pnc|>", kHello}, {kHello, kWorld}, {kWorld, kHello}})), tone(1.0));
    EXPECT_EQ(r.run, AURALIS_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(r.text, "hello world");
}

TEST_F(CanaryRun, EndOfTextStopsWhenTheTokenizerHasNoEos) {
    // The pair after <|endoftext|> makes a missed stop visible: decoding would go on and add
    // "world" to the text.
    fixture::ModelSpec description = canary_fixture::make_canary_file(
        canary_fixture::forced({{"<|pnc|>", kHello}, {kHello, "<|endoftext|>"}, {"<|endoftext|>", kWorld}}));
    // The key has to go before the file is written; the tokenizer then loads without an end token
    // and the run has to stop on <|endoftext|> instead.
    description.erase("tokenizer.ggml.eos_token_id");
    const std::string path = folder_ + "/endoftext.gguf";
    description.write(path);
    const auto r = transcribe(path, tone(1.0));
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello");
}

}  // namespace
