// Voxtral runs with AURALIS_NO_REPETITION_GUARD set, in a program of its own
// (the switch is read once per process): a repeating answer runs to the
// transcription budget, and an instruction on random weights decodes to the
// end of the context, growing the cache in place on the way, the same text
// as a second run whose cache is already that large.
#include <gtest/gtest.h>

#include <string>

#include "arch/voxtral/voxtral_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "voxtral_fixture.h"

namespace {

namespace vf = voxtral_fixture;
using auralis::voxtral::VoxtralSession;

VoxtralSession& session_of(const vf::Loaded& loaded) { return *static_cast<VoxtralSession*>(loaded.session()); }

TEST(VoxtralWithoutGuard, ARepeatingAnswerRunsToTheBudget) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    vf::Loaded loaded(vf::forced_description(vf::cycling_chain()));
    log_capture::LogCapture log;
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    ASSERT_EQ(loaded.run(vf::clip(3000), rp), AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has(auralis::kLogWarning,
                        "voxtral run: output truncated at 448 tokens — decode reached the generation budget"))
        << log.all();
    EXPECT_EQ(loaded.text().rfind("hi salut hi salut", 0), 0u) << loaded.text();
    EXPECT_TRUE(session_of(loaded).truncated);
}

TEST(VoxtralWithoutGuard, AnInstructionGrowsTheCacheToTheContext) {
    log_capture::ScopedEnv off("AURALIS_NO_REPETITION_GUARD", "1");
    vf::Geometry g;
    g.positions = 8192;
    fixture::ModelSpec description = vf::model_description(g);
    // The head's end-of-stream row is zero: the decode runs to the context.
    std::vector<float> head = description.stored_values("dec.output.weight");
    std::fill_n(head.begin() + vf::eos_id() * g.hidden, g.hidden, 0.0f);
    description.tensor("dec.output.weight")->fill = fixture::Fill::given(head);
    vf::Loaded loaded(description, AURALIS_BACKEND_CPU, 4200);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    VoxtralSession& session = session_of(loaded);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.task = AURALIS_TASK_INSTRUCT;
    rp.prompt = "Say it.";
    ASSERT_EQ(loaded.run(vf::clip(3000), rp), AURALIS_STATUS_OUTPUT_TRUNCATED);
    const std::string first = loaded.raw_text();
    EXPECT_EQ(session.kv.n_ctx, 4200);   // grown in place from 4096
    EXPECT_EQ(session.kv.n_used, 4199);  // the last token is produced, not fed
    ASSERT_EQ(loaded.run(vf::clip(3000), rp), AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(loaded.raw_text(), first);
    EXPECT_FALSE(first.empty());
}

}  // namespace
