// The temperature fallback of a Whisper window with scripted logit rows, so
// each attempt's quality is known: the tiers tried, the attempt kept, the
// silence skip and where the no-speech probability comes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"
#include "whisper_fixture.h"
#include "whisper_graph_session.h"

namespace {

using whisper_graphs::Loaded;

constexpr int32_t kWord = 300;
constexpr float kLead = 50.0f;

// Rows by the attempt's temperature: from `ends_at` on the attempt gives one
// word and eot (a short, confident attempt); below it the word forever (a
// confident attempt that compresses too well). `silent` puts the no-speech
// token ahead in the no-speech row and leaves every choice unsure.
struct Script {
    whisper_fixture::TokenIds ids;
    float ends_at = 0.0f;
    bool silent = false;
    std::vector<int32_t> sequence;        // when set, row k leads with its k-th id
    std::vector<float> tiers;             // the temperature of each attempt
    std::vector<int32_t> no_speech_rows;  // the attempt of each no-speech row read
    const auralis::whisper::WhisperSession* session = nullptr;
    std::vector<int32_t> prompt_lengths;  // of each attempt

    static void rewrite(void* user, float temperature, int32_t row, std::vector<float>& logits) {
        auto& s = *static_cast<Script*>(user);
        std::fill(logits.begin(), logits.end(), 0.0f);
        if (row < 0) {
            s.no_speech_rows.push_back(int32_t(s.tiers.size()));
            if (s.silent) logits[size_t(s.ids.nospeech)] = kLead;
            return;
        }
        if (row == 0) {
            s.tiers.push_back(temperature);
            if (s.session != nullptr) s.prompt_lengths.push_back(s.session->kv.n_past);
        }
        if (!s.sequence.empty()) {
            logits[size_t(s.sequence[std::min(size_t(row), s.sequence.size() - 1)])] = kLead;
            return;
        }
        const float lead = s.silent ? 1.0f : kLead;
        const bool ends = s.silent || temperature >= s.ends_at - 1e-6f;
        logits[size_t(row > 0 && ends ? s.ids.eot : kWord)] = lead;
    }
};

// The rows are scripted, so the weights do not matter: the smallest model,
// whose 32 positions end an attempt without eot after some 28 tokens.
whisper_fixture::Options scripted_model() {
    whisper_fixture::Options o = whisper_fixture::tiny_options();
    o.dec_positions = 32;
    return o;
}

class WhisperFallback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loaded_.ready());
        script_.ids = loaded_.description.ids;
        loaded_.session().row_script = &Script::rewrite;
        loaded_.session().row_script_user = &script_;
        auralis_whisper_run_ext_init(&ext_);
        ext_.seed = 9;
        auralis_run_params_init(&params_);
        params_.language = "en";
        params_.timestamps = AURALIS_TIMESTAMPS_NONE;
        params_.extension = &ext_;
    }

    auralis_status run() {
        script_.tiers.clear();
        script_.no_speech_rows.clear();
        return auralis_run(&loaded_.session(), pcm_.data(), int32_t(pcm_.size()), &params_);
    }

    Loaded loaded_{whisper_fixture::describe(scripted_model())};
    Script script_;
    auralis_whisper_run_ext ext_{};
    auralis_run_params params_{};
    const std::vector<float> pcm_ = std::vector<float>(16000, 0.01f);
};

TEST_F(WhisperFallback, TheTiersOfTheTemperatureList) {
    const struct {
        float temperature, increment;
        std::vector<float> tiers;
    } cases[] = {
        {0.0f, 0.2f, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},
        {0.5f, 0.2f, {0.5f, 0.7f, 0.9f}},
        {0.0f, 0.0f, {0.0f}},
    };
    script_.ends_at = 2.0f;  // every attempt repeats its word
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temperature);
        ext_.temperature = c.temperature;
        ext_.temperature_increment = c.increment;
        ASSERT_EQ(run(), AURALIS_STATUS_OK);
        ASSERT_EQ(script_.tiers.size(), c.tiers.size());
        for (size_t k = 0; k < c.tiers.size(); ++k) EXPECT_NEAR(script_.tiers[k], c.tiers[k], 1e-5f) << k;
        // Only the first attempt reads the no-speech row.
        EXPECT_EQ(script_.no_speech_rows, std::vector<int32_t>{0});
    }
}

TEST_F(WhisperFallback, TheFirstAttemptThatPassesIsKept) {
    script_.ends_at = 0.4f;
    ASSERT_EQ(run(), AURALIS_STATUS_OK);
    ASSERT_EQ(script_.tiers.size(), 3u);
    EXPECT_NEAR(script_.tiers[2], 0.4f, 1e-5f);
    const std::string raw = auralis_result_raw_text(&loaded_.session());
    EXPECT_FALSE(raw.empty());

    // A compression threshold of 0 fails every attempt: all six are tried.
    ext_.compression_ratio_threshold = 0.0f;
    ASSERT_EQ(run(), AURALIS_STATUS_OK);
    EXPECT_EQ(script_.tiers.size(), 6u);
    EXPECT_EQ(std::string(auralis_result_raw_text(&loaded_.session())), raw);
}

TEST_F(WhisperFallback, AnUnsureSilentWindowIsSkipped) {
    script_.silent = true;
    params_.timestamps = AURALIS_TIMESTAMPS_AUTO;
    ASSERT_EQ(run(), AURALIS_STATUS_OK);
    EXPECT_EQ(script_.tiers.size(), 1u);
    EXPECT_STREQ(auralis_result_text(&loaded_.session()), "");
    EXPECT_STREQ(auralis_result_raw_text(&loaded_.session()), "");
    EXPECT_EQ(auralis_result_n_segments(&loaded_.session()), 0);

    // Confident choices keep the window whatever its no-speech row says.
    script_.silent = false;
    script_.ends_at = 0.0f;
    params_.timestamps = AURALIS_TIMESTAMPS_NONE;
    ASSERT_EQ(run(), AURALIS_STATUS_OK);
    EXPECT_EQ(script_.tiers.size(), 1u);
    EXPECT_STRNE(auralis_result_raw_text(&loaded_.session()), "");
}

TEST_F(WhisperFallback, AWindowKeptAtAHighTemperatureEndsTheConditioning) {
    // Three 2 s windows without timestamps, each kept at its first or its
    // fourth attempt: the prompt of four ids gains the start of previous
    // text and the words kept so far only after a window kept below 0.5.
    script_.session = &loaded_.session();
    ext_.condition_on_prev_tokens = true;
    const std::vector<float> clip(80000, 0.01f);
    const struct {
        float ends_at;
        std::vector<int32_t> lengths;
    } cases[] = {
        {0.0f, {4, 6, 7}},
        {0.6f, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ends_at);
        script_.ends_at = c.ends_at;
        script_.prompt_lengths.clear();
        script_.tiers.clear();
        ASSERT_EQ(auralis_run(&loaded_.session(), clip.data(), int32_t(clip.size()), &params_), AURALIS_STATUS_OK);
        EXPECT_EQ(script_.prompt_lengths, c.lengths);
    }
}

using WhisperScriptedWindows = WhisperFallback;

TEST_F(WhisperScriptedWindows, AClosedPairStartsTheNextWindowAtItsTimestamp) {
    // <|0.00|> word <|0.50|><|0.50|> word eot: the text after the pair is
    // decoded again by the next window, which starts 0.5 s later.
    const whisper_fixture::TokenIds& ids = script_.ids;
    script_.sequence = {ids.timestamp(0), kWord, ids.timestamp(25), ids.timestamp(25), kWord, ids.eot};
    params_.timestamps = AURALIS_TIMESTAMPS_SEGMENT;
    const std::vector<float> clip(32000, 0.01f);
    ASSERT_EQ(auralis_run(&loaded_.session(), clip.data(), int32_t(clip.size()), &params_), AURALIS_STATUS_OK);
    auralis_session* session = &loaded_.session();
    ASSERT_EQ(auralis_result_n_segments(session), 4);
    for (int32_t i = 0; i < 4; ++i) {
        auralis_segment_info segment;
        auralis_segment_info_init(&segment);
        ASSERT_EQ(auralis_result_get_segment(session, i, &segment), AURALIS_STATUS_OK);
        EXPECT_EQ(segment.start_ms, 500 * i) << i;
        EXPECT_EQ(segment.end_ms, 500 * i + 500) << i;
    }
    EXPECT_EQ(std::string(auralis_result_raw_text(session)).rfind("<|0.00|>", 0), 0u);
    EXPECT_EQ(script_.tiers.size(), 4u);  // one attempt per window
}

}  // namespace
