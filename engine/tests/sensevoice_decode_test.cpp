// Greedy CTC decoding of SenseVoice log-probabilities on scripted frames:
// merging and blanks, ties, the detected language, special tokens in the
// text, the token records and the one segment; and the prefix rows a
// request selects.
#include "arch/sensevoice/sensevoice_decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sensevoice_fixture.h"

namespace {

using sensevoice_fixture::piece_id;
using sensevoice_fixture::vocabulary_size;

// Feeds hand-written log-probabilities straight to the CTC decoder, without running the encoder,
// and reads the outcome from the session. The suite shares one tiny model file, loaded once on the
// CPU, while each test opens its own session and starts from default run parameters. A test
// scripts its frames with frames(), passes them to decode(), and then checks ids() or the
// session's fields. Sessions are closed per test, before the suite frees the model they were
// opened on.
class SenseVoiceDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = fixture::temp_folder("sensevoice_decode");
        const std::string path = folder_ + "/model.gguf";
        sensevoice_fixture::make_file().write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
    }
    static void TearDownTestSuite() {
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    void SetUp() override {
        auralis_session* s = nullptr;
        ASSERT_EQ(auralis_session_init(model_, nullptr, &s), AURALIS_STATUS_OK);
        // The downcast relies on the file's architecture key being "sensevoice"; nothing checks it
        // at run time.
        session_ = static_cast<auralis::SenseVoiceSession*>(s);
        auralis_run_params_init(&params_);
    }
    void TearDown() override { auralis_session_free(session_); }

    // One frame per id, the id's value highest; `tie` also raises that id.
    static std::vector<float> frames(const std::vector<int32_t>& ids, int32_t tie = -1) {
        // Ids must lie in 0 to 41, the fixed vocabulary. Frame t starts at t * 42, so "h" (id 21)
        // in frame 1 is element 63.
        const int32_t v = vocabulary_size();
        std::vector<float> out(ids.size() * size_t(v), -9.0f);
        for (size_t t = 0; t < ids.size(); ++t) {
            out[t * size_t(v) + size_t(ids[t])] = -0.1f;
            // The tied id gets exactly the same float as the scripted one, so the winner depends
            // on the order of the ids alone.
            if (tie >= 0) out[t * size_t(v) + size_t(tie)] = -0.1f;
        }
        return out;
    }

    auralis_status decode(const std::vector<float>& lp, const char* language = nullptr, int32_t samples = 16000) {
        // Clearing the previous result lets a test decode several cases on one session without
        // tokens or text carrying over.
        auralis::reset_result(session_);
        // The language goes in twice, as a run parameter and as its own argument, and both must
        // agree. The frame count is derived from the size of lp, which therefore has to be a whole
        // number of 42-value rows.
        params_.language = language;
        const auto& model = *static_cast<const auralis::SenseVoiceModel*>(model_);
        return auralis::sensevoice_ctc_decode(*session_, model, &params_, lp.data(),
                                              int32_t(lp.size() / size_t(vocabulary_size())), vocabulary_size(),
                                              language, samples);
    }

    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const auralis_token& t : session_->tokens) out.push_back(t.id);
        return out;
    }

    static inline std::string folder_;
    static inline auralis_model* model_ = nullptr;
    auralis::SenseVoiceSession* session_ = nullptr;
    auralis_run_params params_{};
};

TEST_F(SenseVoiceDecode, MergesRepeatsDropsBlanksAndKeepsTheFirstMaximum) {
    const int32_t h = piece_id("h"), i = piece_id("i");
    struct Case {
        const char* what;
        std::vector<int32_t> frames;
        int32_t tie;
        std::vector<int32_t> want;
    };
    // The blank is id 0, so tying it with "h" (21) and "i" (22) turns both frames into blanks and
    // nothing is left. Tying "z" (39) with "i" changes nothing, because the lower id is kept. In
    // the first case the blank separates two runs of "h", which gives two tokens instead of one.
    const Case cases[] = {
        {"repeat across a blank", {h, h, 0, h}, -1, {h, h}},
        {"runs merge", {h, h, i, i, i, h}, -1, {h, i, h}},
        {"blank ties lose to a lower id", {h, i}, 0, {}},
        {"a later equal maximum does not win", {i}, piece_id("z"), {i}},
        {"blanks only", {0, 0, 0}, -1, {}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(decode(frames(c.frames, c.tie)), AURALIS_STATUS_OK) << c.what;
        EXPECT_EQ(ids(), c.want) << c.what;
        // Decoding nothing still returns OK; the empty outcome shows in the valid flag and the
        // missing segment.
        EXPECT_EQ(session_->valid, !c.want.empty()) << c.what;
        EXPECT_EQ(session_->segments.size(), c.want.empty() ? 0u : 1u) << c.what;
    }
}

TEST_F(SenseVoiceDecode, DetectsTheLanguageOnlyWhenAsked) {
    const int32_t en = piece_id("<|en|>"), yue = piece_id("<|yue|>"), nospeech = piece_id("<|nospeech|>");
    const int32_t hello = piece_id(sensevoice_fixture::kWordStart + "hello");
    struct Case {
        std::vector<int32_t> frames;
        const char* requested;
        std::string want;
    };
    // A null, empty or "auto" request reports the language piece at the start, while an explicit
    // "zh" leaves the field empty even though the frames say "en". A language piece that follows
    // another piece, be it "hello" or the control "<s>", is not taken as the language, and neither
    // is "<|nospeech|>" in the leading place.
    const Case cases[] = {
        {{en, hello}, nullptr, "en"}, {{en, hello}, "auto", "en"},
        {{en, hello}, "", "en"},      {{yue, hello}, nullptr, "yue"},
        {{en, hello}, "zh", ""},      {{nospeech, hello}, nullptr, ""},
        {{hello, en}, nullptr, ""},   {{piece_id("<s>"), en}, nullptr, ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(decode(frames(c.frames), c.requested), AURALIS_STATUS_OK);
        EXPECT_EQ(session_->language, c.want) << (c.requested != nullptr ? c.requested : "(null)");
    }
}

TEST_F(SenseVoiceDecode, FillsTokensTextAndOneSegment) {
    const int32_t en = piece_id("<|en|>"), itn = piece_id("<|withitn|>");
    const int32_t hello = piece_id(sensevoice_fixture::kWordStart + "hello");
    const int32_t world = piece_id(sensevoice_fixture::kWordStart + "world");
    // Seven frames become four tokens: the two blanks go and the doubled "hello" merges, leaving
    // en, withitn, hello and world. The special pieces count as tokens and appear in raw_text, but
    // not in text. At 16 samples per millisecond, 16008 samples last 1000.5 ms.
    ASSERT_EQ(decode(frames({en, itn, 0, hello, hello, 0, world}), nullptr, 16008), AURALIS_STATUS_OK);
    EXPECT_TRUE(session_->valid);
    EXPECT_EQ(session_->text, "hello world");
    EXPECT_EQ(session_->raw_text, "<|en|><|withitn|> hello world");
    EXPECT_EQ(session_->timestamps, AURALIS_TIMESTAMPS_NONE);
    ASSERT_EQ(session_->tokens.size(), 4u);
    // The word-start mark becomes a space and stays in the token's own text; the full text loses
    // it at the front.
    EXPECT_EQ(session_->tokens[2].text, " hello");
    for (const auralis_token& t : session_->tokens) {
        EXPECT_EQ(t.start_ms, 0);
        EXPECT_EQ(t.end_ms, 0);
        EXPECT_EQ(t.word, -1);
        EXPECT_EQ(t.confidence, 0.0f);
    }
    EXPECT_TRUE(session_->words.empty());
    ASSERT_EQ(session_->segments.size(), 1u);
    const auralis_segment& seg = session_->segments[0];
    EXPECT_EQ(seg.text, "hello world");
    EXPECT_EQ(seg.start_ms, 0);
    EXPECT_EQ(seg.end_ms, 1001);  // 1000.5 ms rounds up
    EXPECT_EQ(seg.n_tokens, 4);
    EXPECT_EQ(seg.n_words, 0);

    // With special tokens included, the text starts with "<|en|>", so the space before "hello" is
    // no longer leading and is kept.
    params_.include_special_tokens = true;
    ASSERT_EQ(decode(frames({en, hello})), AURALIS_STATUS_OK);
    EXPECT_EQ(session_->text, "<|en|> hello");
}

TEST_F(SenseVoiceDecode, RequestSelectsThePrefixRows) {
    const auralis::SenseVoiceHparams& hp = static_cast<const auralis::SenseVoiceModel*>(model_)->hparams;
    // These are rows of the prefix embedding table, not vocabulary ids: "yue" is row 7 but piece
    // 5. Codes match by exact case, and an unknown one such as "EN" or "de" falls back to the auto
    // row 0.
    const std::pair<const char*, int32_t> languages[] = {{nullptr, 0}, {"auto", 0}, {"zh", 3},  {"en", 4},
                                                         {"yue", 7},   {"ja", 11},  {"ko", 12}, {"nospeech", 13},
                                                         {"EN", 0},    {"de", 0},   {"", 0}};
    for (const auto& [code, row] : languages) {
        EXPECT_EQ(auralis::sensevoice_language_token(hp, code), row) << (code != nullptr ? code : "(null)");
    }
    const std::pair<int32_t, int32_t> itn[] = {
        {AURALIS_TOGGLE_OFF, 15}, {AURALIS_TOGGLE_DEFAULT, 14}, {AURALIS_TOGGLE_ON, 14}};
    for (const auto& [toggle, row] : itn) {
        params_.itn = toggle;
        EXPECT_EQ(auralis::sensevoice_prefix(hp, &params_).textnorm, row) << toggle;
    }
    // Null parameters select the same row as the default toggle.
    EXPECT_EQ(auralis::sensevoice_prefix(hp, nullptr).textnorm, 14);
}

}  // namespace
