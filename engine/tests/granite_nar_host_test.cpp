// The host rules of Granite NAR: the first-pass hypothesis read from the BPE
// windows, the slot layout of the refinement pass, the best token per slot
// and the collapse of the slot predictions.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "arch/granite_nar/granite_nar_encoder_graph.h"
#include "arch/granite_nar/granite_nar_text_graph.h"

namespace {

using auralis::granite_nar::granite_nar_bpe_hypothesis;
using auralis::granite_nar::granite_nar_collapse;
using auralis::granite_nar::granite_nar_draft_slots;
using auralis::granite_nar::granite_nar_slot_argmax;
using Ids = std::vector<int32_t>;

// The ids and masses run in parallel, one entry per window; tokens is the expected reading.
struct HypothesisCase {
    const char* what;
    Ids ids;
    std::vector<float> masses;
    int32_t blank;
    Ids tokens;
};

TEST(GraniteNarHost, HypothesisIsACtcReadingOfTheWindows) {
    // First row: 0 5 5 0 5 merges to 0 5 0 5, dropping blanks leaves 5 5, and with blank 0 each
    // class is one above its token, giving 4 4. A window of mass 1e-9 or less turns into a blank,
    // so it separates equal neighbours instead of adding a token.
    const std::vector<HypothesisCase> cases = {
        {"blank 0 shifts the classes", {0, 5, 5, 0, 5}, {1, 1, 1, 1, 1}, 0, {4, 4}},
        {"a window without mass is blank", {5, 7, 5}, {0.5f, 1e-9f, 0.5f}, 0, {4, 4}},
        {"mass just above the floor counts", {5, 7, 5}, {0.5f, 2e-9f, 0.5f}, 0, {4, 6, 4}},
        {"another blank keeps the classes", {3, 2, 2, 3, 1}, {1, 1, 1, 1, 1}, 3, {2, 1}},
        {"every window blank", {6, 6}, {0.0f, 1e-10f}, 0, {}},
        {"no windows", {}, {}, 0, {}},
    };
    for (const HypothesisCase& c : cases) {
        // The stale entry proves that the output is replaced, even when the result is empty.
        Ids tokens = {99};
        ASSERT_TRUE(granite_nar_bpe_hypothesis(c.ids, c.masses, c.blank, tokens)) << c.what;
        EXPECT_EQ(tokens, c.tokens) << c.what;
    }
    Ids tokens;
    // Two ids with one mass do not pair up, so the call reports failure.
    EXPECT_FALSE(granite_nar_bpe_hypothesis({1, 2}, {1.0f}, 0, tokens));
}

TEST(GraniteNarHost, SlotsHoldTheHypothesisBetweenFillers) {
    const int32_t f = 9;
    // A hypothesis of n tokens takes 2n + 1 slots, but at least 8: three tokens need 7 and get one
    // more filler, five take 11.
    const std::vector<std::pair<Ids, Ids>> cases = {
        {{}, {f, f, f, f, f, f, f, f}},
        {{1, 2, 3}, {f, 1, f, 2, f, 3, f, f}},
        {{1, 2, 3, 4, 5}, {f, 1, f, 2, f, 3, f, 4, f, 5, f}},
    };
    for (const auto& [hypothesis, want] : cases) {
        Ids slots = {7};
        granite_nar_draft_slots(hypothesis, f, slots);
        EXPECT_EQ(slots, want);
    }
}

TEST(GraniteNarHost, CollapseDropsFillersAndRepeats) {
    const int32_t f = 9;
    // Repeats merge before fillers are dropped, so a filler between two equal tokens keeps both: 1
    // 1 f 1 2 2 becomes 1 1 2.
    const std::vector<std::pair<Ids, Ids>> cases = {
        {{1, 1, f, 1, 2, 2}, {1, 1, 2}},
        {{f, f, f}, {}},
        {{3, 4, 3}, {3, 4, 3}},
        {{}, {}},
    };
    for (const auto& [slots, want] : cases) {
        Ids tokens = {7};
        granite_nar_collapse(slots, f, tokens);
        EXPECT_EQ(tokens, want);
    }
}

TEST(GraniteNarHost, SlotArgmaxTakesTheFirstBestThenCollapses) {
    // Four slots of a vocabulary of 3; the filler is 2.
    const std::vector<float> logits = {0.5f, 0.5f, 0.1f,  // tie: 0
                                       0.0f, 0.2f, 0.9f,  // filler
                                       1.0f, 0.0f, 0.0f,  // 0 again, after a filler
                                       0.0f, 3.0f, 1.0f};
    Ids tokens;
    // The best ids per slot are 0, 2, 0, 1; dropping the filler 2 leaves 0 0 1.
    granite_nar_slot_argmax(logits.data(), 3, 4, 2, tokens);
    EXPECT_EQ(tokens, (Ids{0, 0, 1}));
    const std::vector<float> single = {4.0f, 1.0f};
    // With a vocabulary of 1 both slots pick 0 and merge. The filler 5 lies outside the vocabulary
    // and matches nothing.
    granite_nar_slot_argmax(single.data(), 1, 2, 5, tokens);
    EXPECT_EQ(tokens, (Ids{0}));
}

}  // namespace
