// Greedy CTC decoding of MedASR logits on scripted frames: repeats, blanks,
// the classes that are never emitted, ties; and the result it leaves in a
// session of a loaded model: texts and one timed token per emission.
#include "arch/medasr/medasr_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_session_fixture.h"
#include "medasr_fixture.h"

namespace {

// The first two tests call ctc_greedy_decode directly on hand-made logits and compare class ids
// and frame indices. The MedAsrResult tests open a tiny model and pass scripted logits to
// medasr_ctc_logits_to_text, then read the texts and tokens it left in the session. Eight classes
// suffice for the direct tests, whose picks go up to 7; the session tests use the model's own
// vocabulary size as the row width.
constexpr int32_t kClasses = 8;

// One row per frame: the scripted class wins the frame by 1.
std::vector<float> frames_picking(const std::vector<int32_t>& picks, int32_t classes = kClasses) {
    std::vector<float> logits;
    for (int32_t pick : picks) {
        std::vector<float> row(size_t(classes), 0.0f);
        // Nothing checks the pick, so it must lie from 0 to classes - 1. With 8 classes, picks {5,
        // 0} give 16 values with ones at 5 and 8.
        row[size_t(pick)] = 1.0f;
        logits.insert(logits.end(), row.begin(), row.end());
    }
    return logits;
}

struct Emitted {
    std::vector<int32_t> ids, frames;
};

Emitted decode(const std::vector<float>& logits, int32_t blank, int32_t classes = kClasses) {
    std::vector<auralis::DecodedToken> out{{99, 1.0f, 99, 1}};  // replaced, not appended to
    // The frame count comes from the buffer, so its length must be a multiple of the row width: 24
    // values over 8 classes are 3 frames, and an empty buffer is 0 frames.
    auralis::medasr::ctc_greedy_decode(logits.data(), classes, int32_t(logits.size() / size_t(classes)), blank, out);
    Emitted e;
    for (const auralis::DecodedToken& d : out) {
        e.ids.push_back(d.id);
        e.frames.push_back(d.frame);
    }
    return e;
}

TEST(MedAsrCtc, CollapsesRepeatsAndNeverEmitsClassesOneToThree) {
    const int32_t a = 5, b = 6;
    struct Case {
        const char* name;
        std::vector<int32_t> picks;
        int32_t blank;
        std::vector<int32_t> ids, frames;
    };
    // An expected frame is the first of its run, so a a b gives 0 and 2. A class that is not
    // emitted still separates two runs, which is why a 2 a yields a twice. With blank 7, the picks
    // 0 0 7 0 give class 0 at frames 0 and 3.
    const Case cases[] = {
        {"a blank a: twice", {a, 0, a}, 0, {a, a}, {0, 2}},
        {"a a b: once each", {a, a, b}, 0, {a, b}, {0, 2}},
        {"a 2 a: class 2 ends the run unseen", {a, 2, a}, 0, {a, a}, {0, 2}},
        {"classes 1 to 3 only", {1, 2, 3, 3, 1}, 0, {}, {}},
        {"class 3 everywhere", {3, 3, 3, 3}, 0, {}, {}},
        {"blank everywhere", {0, 0, 0}, 0, {}, {}},
        {"class 0 is emitted when it is not the blank", {0, 0, 7, 0}, 7, {0, 0}, {0, 3}},
        {"no frames", {}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Emitted e = decode(frames_picking(c.picks), c.blank);
        EXPECT_EQ(e.ids, c.ids);
        EXPECT_EQ(e.frames, c.frames);
    }
}

TEST(MedAsrCtc, TiesPickTheLowerClass) {
    std::vector<float> logits(2 * kClasses, 0.0f);
    logits[6] = logits[4] = 2.0f;                        // frame 0: 4 and 6 tie
    logits[kClasses + 7] = logits[kClasses + 5] = 3.0f;  // frame 1: 5 and 7 tie
    // A decoder that kept the last maximum would return 6 and 7. The two winners differ, so the
    // second frame is not collapsed into the first.
    EXPECT_EQ(decode(logits, 0).ids, (std::vector<int32_t>{4, 5}));
}

class MedAsrResult : public fixture::ApiSessionTest {
protected:
    void SetUp() override {
        ApiSessionTest::SetUp();
        open(medasr_fixture::make_file());
    }
    // The cast is unchecked and holds because SetUp opened a medasr file; the same goes for the
    // model below.
    auralis::medasr::MedAsrSession& session() { return *static_cast<auralis::medasr::MedAsrSession*>(session_); }
    const auralis::medasr::MedAsrModel& model() const {
        return *static_cast<const auralis::medasr::MedAsrModel*>(model_);
    }
};

TEST_F(MedAsrResult, TokensCarryTheirPiecesAndFrameTimes) {
    const int32_t hello = medasr_fixture::piece_id(medasr_fixture::kWordStart + "hello");
    const int32_t world = medasr_fixture::piece_id(medasr_fixture::kWordStart + "world");
    const int32_t dot = medasr_fixture::piece_id(".");
    const int32_t classes = model().hparams.vocab_size;
    // Hello on frames 1 and 2 collapses to frame 1, world falls on frame 4 and the dot on frame 7.
    // A frame lasts 40 ms: a hop of 160 samples at 16 kHz is 10 ms, and two strides of 2 multiply
    // it by four. The starts are therefore 40, 160 and 280 ms.
    const std::vector<float> logits = frames_picking({0, hello, hello, 2, world, 0, 0, dot, 3}, classes);
    ASSERT_EQ(auralis::medasr::medasr_ctc_logits_to_text(session(), model(), logits.data(), 9, classes),
              AURALIS_STATUS_OK);
    EXPECT_TRUE(session().valid);
    EXPECT_EQ(session().timestamps, AURALIS_TIMESTAMPS_TOKEN);
    // The first piece's word-start mark becomes a leading space, which raw_text keeps and text
    // drops.
    EXPECT_EQ(session().raw_text, " hello world.");
    EXPECT_EQ(session().text, "hello world.");
    EXPECT_TRUE(session().words.empty());
    EXPECT_TRUE(session().segments.empty());
    struct Want {
        int32_t id;
        std::string text;
        int64_t start_ms;
    };
    const Want want[] = {{hello, medasr_fixture::kWordStart + "hello", 40},
                         {world, medasr_fixture::kWordStart + "world", 160},
                         {dot, ".", 280}};
    ASSERT_EQ(session().tokens.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const auralis_token& t = session().tokens[i];
        EXPECT_EQ(t.id, want[i].id) << i;
        EXPECT_EQ(t.text, want[i].text) << i;
        EXPECT_EQ(t.start_ms, want[i].start_ms) << i;
        // A token ends one frame after it starts, even hello, which won two frames.
        EXPECT_EQ(t.end_ms, want[i].start_ms + 40) << i;
        EXPECT_EQ(t.confidence, 0.0f) << i;
        EXPECT_EQ(t.segment, 0) << i;
        EXPECT_EQ(t.word, -1) << i;
    }
}

TEST_F(MedAsrResult, NothingEmittedIsAValidEmptyResult) {
    const int32_t classes = model().hparams.vocab_size;
    // Class 0 is the blank, and 1 and 3 are not emitted, so no token remains; the result must
    // still be marked valid.
    const std::vector<float> logits = frames_picking({3, 3, 0, 1}, classes);
    ASSERT_EQ(auralis::medasr::medasr_ctc_logits_to_text(session(), model(), logits.data(), 4, classes),
              AURALIS_STATUS_OK);
    EXPECT_TRUE(session().valid);
    EXPECT_EQ(session().text, "");
    EXPECT_EQ(session().raw_text, "");
    EXPECT_TRUE(session().tokens.empty());
}

}  // namespace
