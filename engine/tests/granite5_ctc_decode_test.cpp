// Greedy CTC decoding of Granite 5 CTC logits on scripted frames: repeats
// merge only when adjacent, a blank keeps two equal tokens apart, ties go to
// the lower class, blanks alone give a valid empty result; each token's
// probability is its class's softmax; the text is cleaned and the raw text
// kept; the one segment spans the clip.
#include "arch/granite5_ctc/granite5_ctc_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "granite5_ctc_fixture.h"
#include "granite5_ctc_loaded.h"

namespace {

// Feeds made-up logits straight to the Granite 5 CTC decoder, so the expected tokens follow from
// the script and not from an encoder. Helpers build a matrix of frames by classes in which a
// chosen class wins each frame, and decode() hands it over and leaves the result in the session.
// The tests then read tokens, segments and text from there. One model and session serve the whole
// suite, so a test must read its results before it decodes again.
constexpr int32_t kClasses = 276, kBlank = 0, kA = 'a', kB = 'b';

// The model is loaded once for the suite, as these tests change nothing but the session's results.
// The members are static because the suite-level hooks are.
class Granite5CtcDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = fixture::temp_folder("granite5_ctc_decode");
        const std::string path = folder_ + "/model.gguf";
        granite5_fixture::make_file().write(path);
        loaded_ = new granite5_fixture::Loaded(path, AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded_->status, AURALIS_STATUS_OK);
    }
    static void TearDownTestSuite() {
        // loaded_ is an owning raw pointer, freed here before its folder is removed.
        delete loaded_;
        std::filesystem::remove_all(folder_);
    }

    // One frame per class, that class's logit highest; `tie` also raises
    // that class to the same value.
    static std::vector<float> frames(const std::vector<int32_t>& winners, int32_t tie = -1) {
        // The losing logits are random rather than zero, so they contribute unevenly to the
        // softmax. The seed is fixed, so equal winners give equal logits.
        std::vector<float> out = fixture::fill_values(fixture::Fill::random(5, 1.0f), winners.size() * kClasses);
        for (size_t t = 0; t < winners.size(); ++t) {
            out[t * kClasses + size_t(winners[t])] = 4.0f;
            if (tie >= 0) out[t * kClasses + size_t(tie)] = 4.0f;
        }
        return out;
    }
    // Frames spelling `text` byte by byte, a blank between equal bytes.
    static std::vector<float> spelled(const std::string& text) {
        std::vector<int32_t> winners;
        for (size_t i = 0; i < text.size(); ++i) {
            // Without the blank, CTC would merge the two equal bytes into one. "aa" becomes a,
            // blank, a.
            if (i > 0 && text[i] == text[i - 1]) winners.push_back(kBlank);
            // A byte's value serves as its class. The cast keeps bytes above 127 from turning into
            // negative classes.
            winners.push_back(uint8_t(text[i]));
        }
        return frames(winners);
    }
    // The frame count is derived from the size, so logits must hold whole rows of kClasses values.
    static auralis_status decode(const std::vector<float>& logits, int64_t clip_ms = 1000) {
        return auralis::granite5_ctc::granite5_ctc_decode(session(), loaded_->model(), logits.data(),
                                                          int32_t(logits.size() / kClasses), kClasses, clip_ms, -1);
    }
    static auralis::granite5_ctc::Granite5CtcSession& session() { return loaded_->session(); }
    static std::vector<int32_t> ids() {
        std::vector<int32_t> out;
        for (const auralis_token& t : session().tokens) out.push_back(t.id);
        return out;
    }

    static inline std::string folder_;
    static inline granite5_fixture::Loaded* loaded_ = nullptr;
};

TEST_F(Granite5CtcDecode, MergesAdjacentRepeatsAndDropsBlanks) {
    struct Case {
        const char* what;
        std::vector<int32_t> winners;
        int32_t tie;
        std::vector<int32_t> want;
    };
    // In the first case the two leading a's merge, the blank ends that run so the next a counts
    // again, and the two b's merge, giving a, a, b. In the second, a (97) and b (98) share the top
    // value in both frames; a wins twice and merges into one. The blank is class 0, so it wins any
    // tie.
    const Case cases[] = {
        {"a a blank a b b blank", {kA, kA, kBlank, kA, kB, kB, kBlank}, -1, {kA, kA, kB}},
        {"a tie goes to the lower class", {kB, kB}, kA, {kA}},
        {"a tie with the blank is a blank", {kA, kB}, kBlank, {}},
        {"blanks only", {kBlank, kBlank, kBlank}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(decode(frames(c.winners, c.tie)), AURALIS_STATUS_OK);
        EXPECT_EQ(ids(), c.want);
        EXPECT_TRUE(session().valid);
        // A result without tokens is valid but has no segment, not an empty one.
        EXPECT_EQ(session().segments.size(), c.want.empty() ? 0u : 1u);
        EXPECT_EQ(std::string(auralis_result_text(&session())).empty(), c.want.empty());
        EXPECT_EQ(session().timestamps, AURALIS_TIMESTAMPS_NONE);
    }
    // Null logits are accepted as an empty result, even with a frame count of 3.
    EXPECT_EQ(auralis::granite5_ctc::granite5_ctc_decode(session(), loaded_->model(), nullptr, 3, kClasses, 1000, -1),
              AURALIS_STATUS_OK);
    EXPECT_TRUE(ids().empty());
}

TEST_F(Granite5CtcDecode, TokensCarryTheirTextAndSoftmaxProbability) {
    const std::vector<int32_t> winners = {granite5_fixture::kHello, kBlank, granite5_fixture::kWorld};
    const std::vector<float> logits = frames(winners);
    ASSERT_EQ(decode(logits, 2500), AURALIS_STATUS_OK);
    ASSERT_EQ(session().tokens.size(), 2u);
    // The tokens come from frames 0 and 2, with the blank in between, so a token's index is not
    // its frame's index.
    const size_t frame_of[] = {0, 2};
    const char* text[] = {" hello", " world"};
    for (size_t i = 0; i < 2; ++i) {
        const auralis_token& t = session().tokens[i];
        const float* row = logits.data() + frame_of[i] * kClasses;
        double sum = 0.0;
        // The winner's logit is 4, so its softmax, exp(4) / sum of exp(x), equals 1 / sum of exp(x
        // - 4). The winner adds exactly 1 to the sum.
        for (int32_t k = 0; k < kClasses; ++k) sum += std::exp(double(row[k]) - 4.0);
        EXPECT_NEAR(t.confidence, 1.0 / sum, 1e-6) << i;
        // A token keeps its leading space, while the segment's text below has it trimmed.
        EXPECT_EQ(t.text, text[i]) << i;
        // The decoder gives no word or time to a token: -1 marks no word, and both times stay 0.
        // The segment alone carries time, from 0 to the clip length passed in.
        EXPECT_EQ(t.word, -1) << i;
        EXPECT_EQ(t.start_ms, 0) << i;
        EXPECT_EQ(t.end_ms, 0) << i;
    }
    ASSERT_EQ(session().segments.size(), 1u);
    const auralis_segment& s = session().segments[0];
    EXPECT_EQ(s.text, "hello world");
    EXPECT_EQ(s.start_ms, 0);
    EXPECT_EQ(s.end_ms, 2500);
    EXPECT_EQ(s.n_tokens, 2);
    EXPECT_TRUE(session().words.empty());
}

TEST_F(Granite5CtcDecode, CleansTheTextAndKeepsTheRawText) {
    struct Case {
        std::string decoded, clean;
    };
    // Runs of spaces, tabs and line breaks become one space, and those at either end vanish:
    // "\r\n" between b and c leaves a single space.
    const Case cases[] = {
        {"  w1 \n w2  ", "w1 w2"},
        {"\t\r\nsolo", "solo"},
        {"a\tb\r\nc", "a b c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decoded);
        ASSERT_EQ(decode(spelled(c.decoded)), AURALIS_STATUS_OK);
        // The raw text must match byte for byte, including the doubled spaces, which reach the
        // decoder as separate tokens thanks to the blanks from spelled().
        EXPECT_EQ(std::string(auralis_result_raw_text(&session())), c.decoded);
        EXPECT_EQ(std::string(auralis_result_text(&session())), c.clean);
        ASSERT_EQ(session().segments.size(), 1u);
        EXPECT_EQ(session().segments[0].text, c.clean);
    }
}

}  // namespace
