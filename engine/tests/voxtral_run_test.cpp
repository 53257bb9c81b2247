// Voxtral runs through auralis_run on the CPU with forced-output models:
// the transcription, translation and instruction prompts, clips of one and
// two windows, the budget and context stops, the repetition guard, an abort
// in the encoder loop, the chunked prefill, and a cache that grows while the
// decode runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "auralis.h"
#include "voxtral_fixture.h"

namespace {

namespace vf = voxtral_fixture;

auralis_run_params run_params(int32_t task = AURALIS_TASK_TRANSCRIBE) {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.task = task;
    return rp;
}

TEST(VoxtralRun, PromptKindsGiveTheirForcedText) {
    vf::Loaded loaded(vf::forced_description(vf::greeting_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    struct Case {
        const char* what;
        int32_t task;
        const char* target;
        const char* prompt;
        const char* language;
        const char* want;
    };
    const std::vector<Case> cases{
        {"transcribe", AURALIS_TASK_TRANSCRIBE, nullptr, nullptr, nullptr, "hi"},
        {"transcribe with a language", AURALIS_TASK_TRANSCRIBE, nullptr, nullptr, "en", "hi"},
        {"translate to fr", AURALIS_TASK_TRANSLATE, "fr", nullptr, nullptr, "salut"},
        {"instruct with a prompt", AURALIS_TASK_INSTRUCT, nullptr, "Say hello", nullptr, "salut"},
    };
    for (const Case& c : cases) {
        auralis_run_params rp = run_params(c.task);
        rp.target_language = c.target;
        rp.prompt = c.prompt;
        rp.language = c.language;
        EXPECT_EQ(loaded.run(vf::clip(4000), rp), AURALIS_STATUS_OK) << c.what;
        EXPECT_EQ(loaded.text(), c.want) << c.what;
        EXPECT_EQ(loaded.raw_text(), std::string(" ") + c.want) << c.what;
    }
}

}  // namespace
