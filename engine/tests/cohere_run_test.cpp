// The Cohere run through the public API on the CPU: forced-output models
// transcribe to known text; the length, context, language and cache rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "cohere_fixture.h"
#include "cohere_transcription.h"
#include "fixture/gguf_fixture.h"
#include "log_capture.h"

namespace {

using cohere_transcription::Request;
using cohere_transcription::tone;
using cohere_transcription::transcribe;

// The bytes before each word come out as a space in the raw text, which is why the first test
// expects a leading space there and none in the trimmed text.
const char* const kHello = "\xE2\x96\x81hello";
const char* const kWorld = "\xE2\x96\x81world";

// Each test gets a folder of its own for its model files, removed again afterwards even when an
// assertion ended the test early.
class CohereRun : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("cohere_run"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // Two calls with the same name in one test write to the same path, so a test that needs a
    // second model passes another name.
    std::string write(const cohere_fixture::Options& o, const std::string& name = "model.gguf") {
        const std::string path = folder_ + "/" + name;
        cohere_fixture::make_cohere_file(o).write(path);
        return path;
    }
    std::string folder_;
};

TEST_F(CohereRun, ForcedChainTranscribesToItsText) {
    const auto r = transcribe(write(cohere_fixture::forced({kHello, kWorld})), tone(1.0));
    // Checked before the run status, because transcribe returns early on a failed load and leaves
    // run at its default, which is also OK.
    ASSERT_EQ(r.load, AURALIS_STATUS_OK);
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.backend, "CPU");
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(r.raw_text, " hello world");
    ASSERT_EQ(r.n_segments, 1);
    EXPECT_EQ(r.segment_text, "hello world");
    EXPECT_EQ(r.segment.start_ms, 0);
    EXPECT_EQ(r.segment.end_ms, 0);
}

TEST_F(CohereRun, SwishQuantisedAndHalfKernelModelsFollowTheChain) {
    // The words stand in the opposite order to the first test, so the expected text shows that the
    // output follows the chain.
    cohere_fixture::Options o = cohere_fixture::forced({kWorld, kHello});
    o.activation = "swish";
    o.matrix_type = GGML_TYPE_Q8_0;
    o.kernel_type = GGML_TYPE_F16;
    const auto r = transcribe(write(o), tone(1.0));
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "world hello");
}

TEST_F(CohereRun, EndOfStreamFirstGivesNoSegment) {
    const auto r = transcribe(write(cohere_fixture::forced({})), tone(1.0));
    // Ending at once is a success with empty text, not an error. The raw text is printed on
    // failure to show what was generated instead.
    ASSERT_EQ(r.run, AURALIS_STATUS_OK) << r.raw_text;
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.n_segments, 0);
}

TEST_F(CohereRun, CyclingChainStopsOnRepetitionAndKeepsOneCopy) {
    log_capture::LogCapture logs;
    const auto r = transcribe(write(cohere_fixture::forced({kHello, kWorld}, /*cycling=*/true)), tone(1.0));
    // The repetition status still leaves a result to read: transcribe copies the text for it as it
    // does for OK and for truncation.
    ASSERT_EQ(r.run, AURALIS_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(r.text, "hello world");
    EXPECT_TRUE(logs.has("cohere run: output began repeating a 2-token block"));
}

TEST_F(CohereRun, SmallSessionContextTruncates) {
    log_capture::LogCapture logs;
    Request request;
    request.n_ctx = 40;  // 10 prompt tokens, 30 generated
    // The chain cycles, so it never ends by itself. Thirty tokens hold 15 rounds of the pair, and
    // the context runs out before the repetition guard steps in, hence the truncation status.
    const auto r = transcribe(write(cohere_fixture::forced({kHello, kWorld}, true)), tone(1.0), request);
    ASSERT_EQ(r.run, AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(logs.has("cohere run: output truncated at 30 tokens"));
    // rfind from position 0 is a starts-with test. Two rounds in a row show that a truncated text
    // is not cut down to one copy.
    EXPECT_EQ(r.text.rfind("hello world hello world", 0), 0u);
}

TEST_F(CohereRun, ContextBelowThePromptIsRefusedBeforeAnyGraph) {
    log_capture::LogCapture logs;
    Request request;
    // Exactly the prompt's length, which leaves no room for even one generated token. The missing
    // cache line below shows that the refusal comes before any cache memory is taken.
    request.n_ctx = 10;
    const auto r = transcribe(write(cohere_fixture::forced({kHello})), tone(1.0), request);
    EXPECT_EQ(r.run, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.has("auralis_session_params.n_ctx"));
    EXPECT_FALSE(logs.has("kv_cache: allocated"));
    request.n_ctx = 11;  // the prompt and the first token
    // A chain of two words, so there is still text to come when the single free place is used up.
    // The run then ends as truncated with the first word kept.
    const auto fits = transcribe(write(cohere_fixture::forced({kHello, kWorld}), "fits.gguf"), tone(1.0), request);
    EXPECT_EQ(fits.run, AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(fits.text, "hello");
}

TEST_F(CohereRun, ClipLongerThanThePositionTableIsRefused) {
    log_capture::LogCapture logs;
    const std::string path = write(cohere_fixture::forced({kHello}));
    EXPECT_EQ(transcribe(path, tone(5.11)).run, AURALIS_STATUS_OK);  // 512 mel frames: 64 encoder frames
    // The accepted run has logged its cache allocation, which would otherwise fail the check below
    // that the refused run allocates none.
    logs.clear();
    // Two hundredths of a second more than the clip above bring two more mel frames: 514 / 8 is
    // 64.25, which rounds up to 65 encoder frames, one over the limit.
    EXPECT_EQ(transcribe(path, tone(5.13)).run, AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(logs.has("cohere run: input too long — 65 encoder frames exceed the 64"));
    EXPECT_FALSE(logs.has("kv_cache: allocated"));
    cohere_fixture::Options unlimited = cohere_fixture::forced({kHello});
    // Zero means no limit, so a clip longer than the one just refused is accepted.
    unlimited.pos_emb_max_len = 0;
    EXPECT_EQ(transcribe(write(unlimited, "unlimited.gguf"), tone(5.5)).run, AURALIS_STATUS_OK);
}

TEST_F(CohereRun, LanguagePieceChoosesThePromptAndAnUnknownOneIsRefused) {
    const std::string path = write(cohere_fixture::forced({kHello}));
    Request de;
    de.language = "de";
    EXPECT_EQ(transcribe(path, tone(1.0), de).text, "hello");
    // The model lists "fr" but its vocabulary has no "<|fr|>".
    cohere_fixture::Options o = cohere_fixture::forced({kHello});
    fixture::ModelSpec description = cohere_fixture::make_cohere_file(o);
    // Changed in the description before it is written, so that the language list and the
    // vocabulary disagree. The language itself is listed, and the run fails only when the prompt's
    // token is looked up.
    description.set("general.languages", std::vector<std::string>{"en", "de", "fr"});
    const std::string fr_path = folder_ + "/fr.gguf";
    description.write(fr_path);
    log_capture::LogCapture logs;
    Request fr;
    fr.language = "fr";
    EXPECT_EQ(transcribe(fr_path, tone(1.0), fr).run, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.has("cohere run: unknown prompt token '<|fr|>'"));
}

TEST_F(CohereRun, CacheIsKeptForEqualLengthsAndMadeAgainOtherwise) {
    const std::string path = write(cohere_fixture::forced({kHello, kWorld}));
    log_capture::LogCapture logs;
    // Both clips run in one session, and a single allocation line means the second run took over
    // the first one's cache. The text compared is that of the last run.
    const auto same = transcribe(path, {tone(1.0), tone(1.0)});
    EXPECT_EQ(same.text, "hello world");
    EXPECT_EQ(logs.count("cohere kv_cache: allocated"), 1u);
    logs.clear();
    // transcribe opens a new session, so the count starts without a cache: one allocation for the
    // one-second clip and another for the longer one.
    const auto other = transcribe(path, {tone(1.0), tone(2.0)});
    EXPECT_EQ(other.text, "hello world");
    EXPECT_EQ(logs.count("cohere kv_cache: allocated"), 2u);
}

TEST_F(CohereRun, BadInputIsRefused) {
    const std::string path = write(cohere_fixture::forced({kHello}));
    // Calls the API directly, because transcribe always passes a vector's own pointer and size and
    // cannot send a null pointer or a negative count.
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &model), AURALIS_STATUS_OK);
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 1;
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model, &sp, &session), AURALIS_STATUS_OK);
    const std::vector<float> pcm = tone(0.5);
    // The count is valid here, so only the null pointer can be the reason for the refusal. The
    // next two calls turn this round, with real samples and a count of zero or below.
    EXPECT_EQ(auralis_run(session, nullptr, 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis_run(session, pcm.data(), 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis_run(session, pcm.data(), -4, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    {
        // Too short for one frame: the front end's own status, told in words.
        log_capture::LogCapture log;
        EXPECT_EQ(auralis_run(session, pcm.data(), 10, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has(auralis::kLogError, "cohere run: MelFrontend::compute failed (invalid argument)"))
            << log.all();
    }
    // The same session accepts a proper clip after four refusals, so a refused run leaves it
    // usable. Null run parameters are allowed as well.
    EXPECT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OK);
    // The session was made from the model, so it is freed first.
    auralis_session_free(session);
    auralis_model_free(model);
}

}  // namespace
