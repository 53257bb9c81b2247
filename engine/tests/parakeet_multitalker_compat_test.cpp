// The streaming path with the reference-compatible background rule, which
// is read once per process: a program of its own. Speakers 1 and 3 speak;
// the rule reads the first two columns, so speaker 1's background stays
// empty while speaker 3's is speaker 1's speech, and both still transcribe.
#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.h"
#include "parakeet_multitalker_fixture.h"
#include "parakeet_stream_support.h"

namespace {

TEST(ParakeetMultitalkerCompat, TheReferenceBackgroundRuleStreamsEverySpeaker) {
    log_capture::ScopedEnv compat("AURALIS_MULTITALKER_REF_BG_COMPAT", "1");
    const std::string folder = fixture::temp_folder("parakeet_multitalker_compat");
    const std::string path = folder + "/m.gguf";
    parakeet_fixture::Options o;
    o.head = parakeet_fixture::Head::kRnnt;
    o.forced_text = "hello world";
    parakeet_multitalker_fixture::with_embedded_diarizer(
        parakeet_multitalker_fixture::with_speaker_kernels(
            parakeet_fixture::with_cache_aware(parakeet_fixture::make_parakeet_file(o), {{8, 3}}, 1, o.kernel),
            o.d_model),
        parakeet_multitalker_fixture::Diarizer{"", {8.0f, -8.0f, 8.0f, -8.0f}, false})
        .write(path);
    parakeet_stream_support::Loaded l;
    parakeet_stream_support::load(l, path);
    const std::vector<float> pcm = parakeet_stream_support::clip(1.0);
    ASSERT_EQ(parakeet_multitalker_fixture::run_diarized(l.session, pcm), AURALIS_STATUS_OK);
    const auralis::ParakeetSession& s = l.parakeet();
    EXPECT_EQ(s.text, "hello world hello world");
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[0].speaker, 1);
    EXPECT_EQ(s.segments[1].speaker, 3);
    ASSERT_EQ(s.speaker_turns.size(), 2u);
    EXPECT_EQ(s.speaker_turns[1].speaker, 3);
    std::filesystem::remove_all(folder);
}

}  // namespace
