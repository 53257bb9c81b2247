// Whisper runs on forced-output models, whose tokens are known whatever the
// audio: a timed sentence kept at the first temperature after one prompt
// pass; a closed timestamp pair that starts the next window at its time in a
// clip shorter than a window, whose words the text holds once; one word
// forever, cut at the attempt's limit.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/whisper/whisper_attempt.h"
#include "arch/whisper/whisper_decoder_passes.h"
#include "arch/whisper/whisper_token_rules.h"
#include "auralis.h"
#include "whisper_fixture.h"
#include "whisper_forced_fixture.h"
#include "whisper_graph_session.h"
#include "whisper_run_options.h"

namespace {

namespace aw = auralis::whisper;
using whisper_graphs::Loaded;

// Width 16: room for every forced token's direction.
whisper_fixture::Options forced_options() {
    whisper_fixture::Options o = whisper_fixture::tiny_options();
    o.d_model = 16;
    o.ffn = 32;
    o.compact_vocabulary = true;
    return o;
}

int32_t text_id(const std::string& text) {
    const whisper_fixture::TokenIds ids = whisper_fixture::token_ids(forced_options().vocab);
    const std::vector<std::string> all = whisper_fixture::vocabulary(ids).text;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == text) return int32_t(i);
    }
    throw std::invalid_argument("no token " + text);
}

struct Segment {
    int64_t start_ms, end_ms;
    std::string text;
    bool operator==(const Segment&) const = default;
};

std::vector<Segment> segments_of(auralis_session* session) {
    std::vector<Segment> out;
    for (int32_t i = 0; i < auralis_result_n_segments(session); ++i) {
        auralis_segment_info s;
        auralis_segment_info_init(&s);
        EXPECT_EQ(auralis_result_get_segment(session, i, &s), AURALIS_STATUS_OK);
        out.push_back({s.start_ms, s.end_ms, s.text != nullptr ? s.text : ""});
    }
    return out;
}

// The prompt of a run in English with timestamps: SOT, language, task; the
// first chosen token is read at position 2.
constexpr int32_t kFirstChoice = 2;

class WhisperForcedRun : public ::testing::Test {
protected:
    const whisper_fixture::TokenIds ids_ = whisper_fixture::token_ids(forced_options().vocab);
    const int32_t hello_ = text_id(" hello"), world_ = text_id(" world");
    const std::vector<float> clip_ = std::vector<float>(16000, 0.01f);  // 1 s of a 2 s window
};

TEST_F(WhisperForcedRun, ATimedSentenceIsKeptAtTheFirstTemperature) {
    Loaded loaded(whisper_forced::forced(
        forced_options(), whisper_forced::sequence_from(
                              kFirstChoice, {ids_.timestamp(0), hello_, world_, ids_.timestamp(50), ids_.eot})));
    ASSERT_TRUE(loaded.ready());
    whisper_run_options::RunOptions o;
    o.ext.temperature_increment = 0.2f;
    auralis_session* session = &loaded.session();
    ASSERT_EQ(auralis_run(session, clip_.data(), int32_t(clip_.size()), &o.params), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_result_raw_text(session), "<|0.00|> hello world<|1.00|>");
    EXPECT_STREQ(auralis_result_text(session), "hello world");
    EXPECT_EQ(segments_of(session), (std::vector<Segment>{{0, 1000, "hello world"}}));
    EXPECT_EQ(loaded.session().perf[aw::WhisperStage::prompt_compute].count, 1);
}

TEST_F(WhisperForcedRun, AClosedPairStartsTheNextWindowAtItsTimeInAShortClip) {
    // <|0.00|> hello <|t|><|t|> world eot in every window: the words after
    // the pair are left to the next window, which starts at t and decodes the
    // same, though the clip padded to the 2 s window fits one. The text and
    // the raw text hold what the segments hold; only the window that ends the
    // clip keeps the words after its pair.
    const struct {
        int32_t pair;  // in 20 ms steps
        int32_t windows;
        std::vector<Segment> segments;
        const char* text;
        const char* raw_text;
    } cases[] = {
        {25,
         4,
         {{0, 500, "hello"}, {500, 1000, "hello"}, {1000, 1500, "hello"}, {1500, 2000, "hello"}},
         "hello hello hello hello world",
         "<|0.00|> hello<|0.50|><|0.50|><|0.00|> hello<|0.50|><|0.50|><|0.00|> hello<|0.50|><|0.50|>"
         "<|0.00|> hello<|0.50|><|0.50|> world"},
        {50,
         2,
         {{0, 1000, "hello"}, {1000, 2000, "hello"}},
         "hello hello world",
         "<|0.00|> hello<|1.00|><|1.00|><|0.00|> hello<|1.00|><|1.00|> world"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pair);
        Loaded loaded(whisper_forced::forced(
            forced_options(),
            whisper_forced::sequence_from(kFirstChoice, {ids_.timestamp(0), hello_, ids_.timestamp(c.pair),
                                                         ids_.timestamp(c.pair), world_, ids_.eot})));
        ASSERT_TRUE(loaded.ready());
        whisper_run_options::RunOptions o(AURALIS_TIMESTAMPS_SEGMENT);
        o.ext.condition_on_prev_tokens = false;
        auralis_session* session = &loaded.session();
        ASSERT_EQ(auralis_run(session, clip_.data(), int32_t(clip_.size()), &o.params), AURALIS_STATUS_OK);
        EXPECT_EQ(segments_of(session), c.segments);
        EXPECT_EQ(loaded.session().perf.chunks, c.windows);
        EXPECT_STREQ(auralis_result_text(session), c.text);
        EXPECT_STREQ(auralis_result_raw_text(session), c.raw_text);
    }
}

TEST_F(WhisperForcedRun, WithoutTimestampsTheTextRepeatsNoWordEither) {
    // The timestamp rules are off, so the forced pair stands and cuts the
    // windows as above; the one segment holds the text.
    Loaded loaded(whisper_forced::forced(
        forced_options(), whisper_forced::sequence_from(
                              kFirstChoice + 1, {hello_, ids_.timestamp(25), ids_.timestamp(25), world_, ids_.eot})));
    ASSERT_TRUE(loaded.ready());
    whisper_run_options::RunOptions o(AURALIS_TIMESTAMPS_NONE);
    auralis_session* session = &loaded.session();
    ASSERT_EQ(auralis_run(session, clip_.data(), int32_t(clip_.size()), &o.params), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().perf.chunks, 4);
    EXPECT_STREQ(auralis_result_text(session), "hello hello hello hello world");
    EXPECT_STREQ(auralis_result_raw_text(session),
                 " hello<|0.50|><|0.50|> hello<|0.50|><|0.50|> hello<|0.50|><|0.50|> hello<|0.50|><|0.50|> world");
    EXPECT_EQ(segments_of(session), (std::vector<Segment>{{0, 0, "hello hello hello hello world"}}));
}

TEST_F(WhisperForcedRun, OneWordForeverIsCutAtTheAttemptsLimit) {
    const std::vector<int32_t> prompt{ids_.sot, ids_.language(0), ids_.transcribe, ids_.nots};
    Loaded loaded(whisper_forced::forced(
        forced_options(),
        whisper_forced::sequence_from(int32_t(prompt.size()) - 1,
                                      std::vector<int32_t>(size_t(aw::kMaxAttemptSteps) + 8, hello_))));
    ASSERT_TRUE(loaded.ready());
    const int32_t frames = int32_t(loaded.description.o.nb_max_frames);
    const std::vector<float> mel = whisper_graphs::random_mel(frames, loaded.description.o.mels, 3);
    const int32_t T_enc = whisper_graphs::encode(loaded, mel, frames);
    ASSERT_EQ(aw::whisper_prepare_kv(loaded.session(), loaded.model(), T_enc), AURALIS_STATUS_OK);
    ASSERT_EQ(aw::whisper_cross_pass(loaded.session(), loaded.model(), T_enc), AURALIS_STATUS_OK);
    aw::AttemptSetup setup;
    setup.prompt = &prompt;
    setup.T_enc = T_enc;
    setup.ids = {ids_.nots, ids_.timestamp_begin, ids_.vocab, ids_.eot};
    std::mt19937 generator(1);
    aw::Attempt attempt;
    ASSERT_EQ(aw::run_attempt(loaded.session(), loaded.model(), setup, generator, attempt, nullptr), AURALIS_STATUS_OK);
    EXPECT_FALSE(attempt.ended_with_eot);
    EXPECT_EQ(attempt.tokens, std::vector<int32_t>(size_t(aw::kMaxAttemptSteps), hello_));
    EXPECT_EQ(attempt.count, aw::kMaxAttemptSteps + 1);
}

}  // namespace
