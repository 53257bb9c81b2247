// Whole Qwen3-ASR runs of forced-output model files through the public API
// on the CPU: the transcript and the detected language, the language hint,
// the early stops, the refusals of clips the context cannot hold, the cache
// kept from run to run, and bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "auralis.h"
#include "forced_chain_runs.h"
#include "log_capture.h"
#include "qwen3_asr_fixture.h"
#include "qwen3_asr_session_helpers.h"

namespace {

namespace qf = qwen3_asr_fixture;
using auralis::qwen3_asr::QwenAsrSession;
using qf::model_of;
using qf::samples_for_tokens;
using qf::session_of;

// Tells the shared checks of forced_chain_runs, which take this type as a template argument, how
// to build this model's files and which answers it can be forced to give.
struct Qwen3AsrRuns {
    using Loaded = qf::Loaded;
    using Session = QwenAsrSession;
    // The start of this model's run messages, as in "qwen3_asr run: output truncated".
    static constexpr const char* kRunTag = "qwen3_asr run";
    static fixture::ModelSpec forced(const forced_chain_runs::Chain& next) { return qf::forced_description(next); }
    static forced_chain_runs::Chain answer() { return qf::hi_chain(); }
    static forced_chain_runs::Chain cycling() { return qf::cycling_chain(); }
    static forced_chain_runs::Chain silent() { return qf::silent_chain(); }
};

TEST(Qwen3AsrRun, TranscribesAndNamesTheLanguageItHeard) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const std::vector<float> samples = qf::clip(16000);
    ASSERT_EQ(loaded.run(samples), AURALIS_STATUS_OK);
    // The transcript is what follows the marker, with its leading space; the raw text keeps the
    // language line and the marker.
    EXPECT_EQ(loaded.text(), " hi");
    EXPECT_EQ(loaded.raw_text(), "language English<asr_text> hi");
    EXPECT_EQ(loaded.language(), "en");
    // 16000 samples at 16 kHz are 1000 ms.
    forced_chain_runs::expect_one_segment(loaded, 1000);
}

TEST(Qwen3AsrRun, ANamedLanguageIsWrittenIntoThePromptAndNotReported) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    ASSERT_EQ(loaded.run(qf::clip(16000), "en"), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hi");
    // The prompt already ends with the language and the marker, so the decoder goes on from there
    // and the raw text equals the transcript.
    EXPECT_EQ(loaded.raw_text(), " hi");
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(qf::clip(16000), "EN"), AURALIS_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has(auralis::kLogError, "qwen3_asr: no canonical publisher name for language=\"EN\"")) << log.all();
}

TEST(Qwen3AsrRun, StopsEarlyWithTheStatusOfWhyAndKeepsThePartialText) {
    forced_chain_runs::expect_early_stops_keep_the_partial_text<Qwen3AsrRuns>(" hi hello");
}

TEST(Qwen3AsrRun, AClipTheContextCannotHoldIsRefusedBeforeTheEncoder) {
    // Room for an answer of 256 tokens has to be left: 50 + 15 + 256 = 321 is more than the
    // context of 300, so the clip is refused although its prompt of 65 would fit.
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()), AURALIS_BACKEND_CPU, 300);
    const size_t n = samples_for_tokens(model_of(loaded), 50);
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(qf::clip(n)), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has(auralis::kLogError,
                        "50 audio + 15 prompt tokens leave no room for output within the "
                        "300-token context (need 321)"))
        << log.all();
    // The embeddings of a run are kept here, so an empty vector shows that the refusal came before
    // the costly step.
    EXPECT_TRUE(session_of(loaded).enc_out.empty()) << "the encoder ran";
}

TEST(Qwen3AsrRun, AsksTheAbortCallbackBeforeEveryStep) { forced_chain_runs::expect_abort_at_question<Qwen3AsrRuns>(3); }

TEST(Qwen3AsrRun, KeepsItsCacheAndMakesItLargerOnlyForALongerClip) {
    // 1100 audio tokens need at least 1100 + 15 + 256 = 1371 positions, hence the file with the
    // long context.
    qf::Loaded loaded(qf::forced_description(qf::hi_chain(), qf::long_context()));
    const std::vector<float> long_clip = qf::clip(samples_for_tokens(model_of(loaded), 1100));
    forced_chain_runs::expect_cache_grows_only_for_a_longer_clip<Qwen3AsrRuns>(loaded, long_clip, " hi");
}

TEST(Qwen3AsrRun, RefusesBadInput) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    // The model's run operation is passed in directly, so the refusals have to come from it and
    // not from a layer above.
    forced_chain_runs::expect_refuses_bad_input(loaded.session(), auralis::qwen3_asr_ops.run);
}

}  // namespace
