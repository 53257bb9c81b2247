// A forced-output Whisper model transcribes on the Vulkan device, where the
// steps run through the fixed step graph, as it does on the processor.
#include <gtest/gtest.h>

#include "whisper_transcription.h"

namespace {

using namespace whisper_transcription;

TEST(WhisperRunVulkan, ForcedTokensMatchTheProcessorsTranscript) {
    const whisper_fixture::TokenIds ids = whisper_fixture::token_ids(51865);
    const whisper_fixture::Vocabulary v = whisper_fixture::vocabulary(ids);
    const auto id_of = [&](const std::string& w) {
        return int32_t(std::find(v.text.begin(), v.text.end(), w) - v.text.begin());
    };
    const whisper_fixture::Description d = whisper_forced::forced(
        tiny(), whisper_forced::chain(2, {ids.timestamp(0), id_of(" hello"), id_of(" world"), ids.timestamp(50), ids.eot}));
    Forced device(d, AURALIS_BACKEND_VULKAN), cpu(d, AURALIS_BACKEND_CPU);
    const Result on_device = device.run(tone(1.0)), on_cpu = cpu.run(tone(1.0));
    ASSERT_EQ(on_device.status, AURALIS_STATUS_OK);
    EXPECT_EQ(on_device.text, "hello world");
    EXPECT_EQ(on_device.raw_text, on_cpu.raw_text);
    EXPECT_EQ(on_device.segments, on_cpu.segments);
    EXPECT_EQ(on_device.steps, 4);
}

}  // namespace
