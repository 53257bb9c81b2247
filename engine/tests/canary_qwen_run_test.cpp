// Whole Canary-Qwen runs of forced-output model files through the public
// API on the CPU: the transcript and its one segment, the early stops, the
// refusal of a clip the context cannot hold (before the encoder), the
// budget a smaller context leaves, the abort between steps, the cache kept
// from run to run, and bad input.
#include "arch/canary_qwen/canary_qwen_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "auralis.h"
#include "blocks/decoding/generation_budget.h"
#include "canary_qwen_fixture.h"
#include "forced_chain_runs.h"
#include "log_capture.h"
#include "qwen3_asr_fixture.h"

namespace {

namespace cf = canary_qwen_fixture;
using auralis::canary_qwen::CanaryQwenModel;
using auralis::canary_qwen::CanaryQwenSession;

// Runs model files whose next token is fixed by a chain, so the transcript is known in advance,
// and checks status, text, log lines and session state after each run. The struct hands this
// model's log tag, session type and chains to the templates in forced_chain_runs, which hold the
// checks for early stops, aborts and cache growth. Tests about length work backwards: they choose
// a number of encoder frames, then ask the loaded model's own front end how many samples give it.
// The model must therefore be loaded before its clip can be made.
struct CanaryQwenRuns {
    using Loaded = cf::Loaded;
    using Session = CanaryQwenSession;
    static constexpr const char* kRunTag = "canary_qwen run";
    static fixture::ModelSpec forced(const forced_chain_runs::Chain& next) { return cf::forced_description(next); }
    static forced_chain_runs::Chain answer() { return cf::hello_chain(); }
    static forced_chain_runs::Chain cycling() { return cf::cycling_chain(); }
    static forced_chain_runs::Chain silent() { return cf::silent_chain(); }
};

CanaryQwenSession& session_of(const cf::Loaded& loaded) {
    return forced_chain_runs::session_of<CanaryQwenRuns>(loaded);
}
// The cast is unchecked, so the loaded file must be a Canary-Qwen one.
const CanaryQwenModel& model_of(const cf::Loaded& loaded) {
    return *static_cast<const CanaryQwenModel*>(loaded.model());
}

// Counts only the text tokens around the audio. The encoder frames take further positions, so a
// whole prompt is this number plus the frames.
int32_t prompt_length(const CanaryQwenModel& m) { return int32_t(m.prefix_ids.size() + m.suffix_ids.size()); }

// Samples whose features give at least `frames` encoder frames.
size_t samples_for_frames(const CanaryQwenModel& m, int32_t frames) {
    // The search never returns fewer than 1600 samples. It grows by 160, an eighth of the 1280
    // samples in an 80 ms frame at 16 kHz, so it stops on the wanted frame count instead of
    // jumping past it. The refusal test relies on this, as it expects the exact count in the log
    // line.
    size_t n = 1600;
    while (auralis::subsampled_length(int32_t(m.frontend->analysed_frames(n)), 8) < frames) n += 160;
    return n;
}

TEST(CanaryQwenRun, TranscribesIntoOneSegment) {
    cf::Loaded loaded(cf::forced_description(cf::hello_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(cf::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hello world");
    EXPECT_EQ(loaded.raw_text(), " hello world");
    // 16000 samples at 16 kHz are 1000 ms, the length the single segment has to cover.
    forced_chain_runs::expect_one_segment(loaded, 1000);
    EXPECT_EQ(auralis_result_n_tokens(loaded.session()), 0);
    const CanaryQwenSession& s = session_of(loaded);
    EXPECT_GT(s.frontend_us, 0);
    EXPECT_GT(s.encode_us, 0);
    EXPECT_GT(s.decode_us, 0);
}

TEST(CanaryQwenRun, EveryWeightFormAndEncoderDepthTranscribes) {
    struct Case {
        const char* what;
        ggml_type matrices, kernels;
        int64_t blocks;
    };
    // The expected text is the same in all four cases. What varies is which tensor types have to
    // load and compute, and whether the encoder still passes audio on with one block or none.
    const std::vector<Case> cases = {{"Q8_0 matrices, F16 kernels", GGML_TYPE_Q8_0, GGML_TYPE_F16, 2},
                                     {"BF16 matrices", GGML_TYPE_BF16, GGML_TYPE_F32, 2},
                                     {"one encoder block", GGML_TYPE_F32, GGML_TYPE_F32, 1},
                                     {"no encoder block", GGML_TYPE_F32, GGML_TYPE_F32, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cf::Options o;
        o.matrix_type = c.matrices;
        o.kernel_type = c.kernels;
        o.enc_layers = c.blocks;
        cf::Loaded loaded(cf::forced_description(cf::hello_chain(), o));
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        ASSERT_EQ(loaded.run(cf::clip(12000)), AURALIS_STATUS_OK);
        EXPECT_EQ(loaded.text(), " hello world");
    }
}

TEST(CanaryQwenRun, StopsEarlyWithTheStatusOfWhyAndKeepsThePartialText) {
    forced_chain_runs::expect_early_stops_keep_the_partial_text<CanaryQwenRuns>(" hello world");
}

TEST(CanaryQwenRun, AClipTheContextCannotHoldIsRefusedBeforeTheEncoder) {
    cf::Loaded loaded(cf::forced_description(cf::hello_chain()), AURALIS_BACKEND_CPU, 400);
    const CanaryQwenModel& m = model_of(loaded);
    // The smallest count that is refused: frames and prompt come to 145, and with the least budget
    // of 256 that needs 401 positions, one more than the context. At 145 frames the clip is under
    // 12 seconds, so twelve tokens a second stay below 256 and the minimum decides.
    const int32_t frames = 400 - 256 - prompt_length(m) + 1;
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(cf::clip(samples_for_frames(m, frames))), AURALIS_STATUS_INPUT_TOO_LONG);
    const std::string line = std::to_string(frames) + " audio + " + std::to_string(prompt_length(m)) +
                             " prompt tokens leave no room for output within the 400-token context (need 401)";
    EXPECT_TRUE(log.has(auralis::kLogError, "canary_qwen run: input too long \u2014 " + line)) << log.all();
    EXPECT_TRUE(session_of(loaded).audio.empty()) << "the encoder ran";
}

TEST(CanaryQwenRun, ASmallerContextCapsTheBudget) {
    // 700 prompt tokens in a 1000-token context: twelve tokens a second
    // would be more than 300, the context leaves 300.
    cf::Loaded loaded(cf::forced_description(cf::cycling_chain()), AURALIS_BACKEND_CPU, 1000);
    const CanaryQwenModel& m = model_of(loaded);
    const int32_t frames = 700 - prompt_length(m);
    // Guards the premise. If the clip's own budget were 300 or less, the context would not be what
    // limits the run.
    ASSERT_GT(auralis::generation_budget(frames, 80.0), 300);
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(cf::clip(samples_for_frames(m, frames))), AURALIS_STATUS_OUTPUT_REPETITION);
    // The cache is larger than the 1000-token context, so the limit of 300 comes from the context
    // and not from the cache size.
    EXPECT_EQ(session_of(loaded).kv.n_ctx, 2048) << "1024 positions fit the first cache";
}

TEST(CanaryQwenRun, AsksTheAbortCallbackBeforeTheEncoderAndEveryStep) {
    // Before the front end, the encoder and two steps.
    forced_chain_runs::expect_abort_at_question<CanaryQwenRuns>(4);
}

// 1125 frames of 80 ms are 90 seconds, and twelve tokens a second make 1080. Frames and budget
// alone need 2205 positions, so the first cache of 2048 has to be replaced.
TEST(CanaryQwenRun, KeepsItsCacheAndMakesItLargerOnlyForALongerClip) {
    cf::Loaded loaded(cf::forced_description(cf::hello_chain()));
    // 1125 frames ask for 1080 tokens: more than 2048 positions in all.
    const std::vector<float> long_clip = cf::clip(samples_for_frames(model_of(loaded), 1125));
    forced_chain_runs::expect_cache_grows_only_for_a_longer_clip<CanaryQwenRuns>(loaded, long_clip, " hello world");
}

TEST(CanaryQwenRun, RefusesBadInputAndOtherModels) {
    cf::Loaded loaded(cf::forced_description(cf::hello_chain()));
    forced_chain_runs::expect_refuses_bad_input(loaded.session(), auralis::canary_qwen_ops.run);
    qwen3_asr_fixture::Loaded other(qwen3_asr_fixture::model_description());
    // The other model has to load properly, so that the refusal below can only come from its being
    // of another family.
    ASSERT_EQ(other.status, AURALIS_STATUS_OK);
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    auralis_session* session = nullptr;
    // Taking init_context straight from this family's table hands it a model it did not load. The
    // session pointer has to be null afterwards, so a caller has nothing to free.
    EXPECT_EQ(auralis::canary_qwen_ops.init_context(other.model(), &sp, &session), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

}  // namespace
