// Moonshine Streaming on a graphics device (lavapipe): a clip and a stream
// transcribe as on the CPU, and a batch decodes all
// clips together in lock step over one batched cache and must give what the
// CPU gives clip by clip; clips without samples or over the frame limit keep
// their own status, clips that never end are capped with one summary line,
// and clips that repeat stop with the batch's own warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_batch.h"
#include "arch/moonshine_streaming/moonshine_streaming_stream.h"
#include "auralis.h"
#include "log_capture.h"
#include "moonshine_streaming_loaded.h"
#include "runtime/stream_path.h"

namespace {

namespace sf = moonshine_streaming_fixture;

class MoonshineStreamingOnVulkan : public sf::Loaded {
protected:
    void open(const fixture::ModelSpec& description, int32_t backend) {
        ASSERT_EQ(load(description, backend), AURALIS_STATUS_OK) << sf::kNoVulkan;
    }
    auralis_status batch(const std::vector<std::vector<float>>& clips) {
        std::vector<const float*> pcm;
        std::vector<int32_t> counts;
        for (const auto& c : clips) {
            pcm.push_back(c.empty() ? nullptr : c.data());
            counts.push_back(int32_t(c.size()));
        }
        return auralis::moonshine_streaming_run_batch(session_, pcm.data(), counts.data(), int32_t(clips.size()),
                                                      nullptr);
    }
};

TEST_F(MoonshineStreamingOnVulkan, AClipAndAStreamTranscribeAsOnTheCpu) {
    const fixture::ModelSpec description = sf::model_description();
    const std::vector<float> pcm = sf::clip(1920, 6);
    auto transcripts = [&](int32_t backend) {
        open(description, backend);
        std::vector<std::string> out;
        EXPECT_NE(auralis_run(session_, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
        out.push_back(auralis_result_raw_text(session_));
        const auralis::auralis_moonshine_streaming_stream_ext ext{
            sizeof(auralis::auralis_moonshine_streaming_stream_ext), auralis::kMoonshineStreamingStreamTag, 0, 64, 0};
        const auralis_stream_params stream{sizeof(auralis_stream_params), &ext};
        auralis_run_params params;
        auralis_run_params_init(&params);
        EXPECT_EQ(auralis::stream_begin(session_, &params, &stream), AURALIS_STATUS_OK);
        for (size_t at = 0; at < pcm.size(); at += 400) {
            const int32_t n = int32_t(std::min<size_t>(400, pcm.size() - at));
            EXPECT_EQ(auralis::stream_feed(session_, pcm.data() + at, n, nullptr), AURALIS_STATUS_OK);
        }
        EXPECT_EQ(auralis::stream_finish(session_, nullptr), AURALIS_STATUS_OK);
        out.push_back(auralis_result_raw_text(session_));
        return out;
    };
    const std::vector<std::string> cpu = transcripts(AURALIS_BACKEND_CPU);
    ASSERT_FALSE(cpu[0].empty());
    EXPECT_EQ(transcripts(AURALIS_BACKEND_VULKAN), cpu);
}

TEST_F(MoonshineStreamingOnVulkan, ABatchDecodesAsItsClipsDoOneByOne) {
    // Random weights: the CPU's clip-by-clip transcripts stop at the
    // offline budget, the batch's at the cap, so one is a prefix of the other.
    const fixture::ModelSpec description = sf::model_description();
    const std::vector<std::vector<float>> clips{sf::clip(1500), {}, sf::clip(64 * 32 + 1, 4), sf::clip(900, 5)};
    open(description, AURALIS_BACKEND_CPU);
    std::vector<std::string> one_by_one;
    for (const auto& c : clips) {
        ASSERT_EQ(batch({c}), AURALIS_STATUS_OK);
        one_by_one.push_back(session_->batch_results[0].raw_text);
    }
    open(description, AURALIS_BACKEND_VULKAN);
    EXPECT_NE(std::string(auralis_model_backend_name(model_)).find("Vulkan"), std::string::npos);
    log_capture::LogCapture log;
    ASSERT_EQ(batch(clips), AURALIS_STATUS_OK);
    const auto& results = session_->batch_results;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[2].status, AURALIS_STATUS_INPUT_TOO_LONG);
    for (size_t i : {0u, 3u}) {
        SCOPED_TRACE(i);
        const std::string& mine = results[i].raw_text;
        const std::string& serial = one_by_one[i];
        ASSERT_FALSE(serial.empty());
        EXPECT_EQ(mine.substr(0, std::min(mine.size(), serial.size())),
                  serial.substr(0, std::min(mine.size(), serial.size())));
        EXPECT_TRUE(results[i].valid);
    }
    auto& kv = session().kv;
    EXPECT_EQ(kv.n_seq, 4);
    EXPECT_EQ(kv.n_ctx, 64);
    EXPECT_EQ(kv.T_enc, 47);                        // 1500 samples padded to 1504: 188 frames, 94, 47
    const ggml_backend_buffer_t cache = kv.buffer;  // an equal batch reuses the cache
    ASSERT_EQ(batch(clips), AURALIS_STATUS_OK);
    EXPECT_EQ(kv.buffer, cache);
    EXPECT_EQ(session_->batch_results.size(), 4u);
    EXPECT_EQ(session_->batch_results[0].raw_text, results[0].raw_text);
}

TEST_F(MoonshineStreamingOnVulkan, FinishedAndCappedClips) {
    open(sf::forced({10, 11, 12}), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(batch({sf::clip(1000), sf::clip(700, 3)}), AURALIS_STATUS_OK);
    for (const auto& r : session_->batch_results) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OK);
        EXPECT_EQ(r.text, sf::text_of({10, 11, 12}));
    }
    open(sf::cycling({10, 11, 12}), AURALIS_BACKEND_VULKAN);
    log_capture::LogCapture log;
    ASSERT_EQ(batch({sf::clip(1000), sf::clip(700, 3)}), AURALIS_STATUS_OK);
    for (const auto& r : session_->batch_results) EXPECT_EQ(r.status, AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(log.count("moonshine run_batch: 2 of 2 utterances truncated — decode reached the position cap (64)"), 1u)
        << log.all();
    EXPECT_TRUE(session().truncated);
}

TEST_F(MoonshineStreamingOnVulkan, RepeatingClipsStopAndMarkTheSessionTruncated) {
    // 256 positions: room for the guard to see the 3-token cycle repeat.
    sf::Geometry g;
    g.positions = 256;
    open(sf::cycling({10, 11, 12}, g), AURALIS_BACKEND_VULKAN);
    log_capture::LogCapture log;
    ASSERT_EQ(batch({sf::clip(1000), sf::clip(700, 3)}), AURALIS_STATUS_OK);
    for (const auto& r : session_->batch_results) EXPECT_EQ(r.status, AURALIS_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(log.count("moonshine_streaming run_batch: output began repeating a 3-token block"), 2u) << log.all();
    EXPECT_FALSE(log.has("batched decode")) << log.all();
    EXPECT_TRUE(session().truncated);
}

}  // namespace
