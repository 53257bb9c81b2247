// The greedy and speculative decode loops on scripted predictions: a script
// gives the prediction for position p + 1 from the token fed at p, so the
// speculative loop must commit exactly the greedy tokens whatever its drafts
// (all taken, none, end-of-stream inside an accepted run, the end of the
// audio), draft from the last place of the last token, and stop at once on
// a first end-of-stream or an abort.
#include "arch/voxtral_realtime/voxtral_realtime_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace vr = auralis::voxtral_realtime;

constexpr int32_t kEos = 2;
constexpr int32_t kPad = 5;

// The prediction for position + 1 after `token` at `position`.
using Script = std::function<int32_t(int32_t position, int32_t token)>;

struct Decoded {
    std::vector<int32_t> tokens;
    int32_t passes = 0;
    auralis_status status = AURALIS_STATUS_OK;
};

vr::DecodeLimits limits(int32_t n_audio) {
    vr::DecodeLimits l;
    l.eos_id = kEos;
    l.n_audio = n_audio;
    l.filler = kPad;
    return l;
}

Decoded greedy(const std::vector<int32_t>& prompt, int32_t n_audio, const Script& script) {
    Decoded d;
    d.tokens = {script(int32_t(prompt.size()) - 1, prompt.back())};
    const vr::GreedyStepFn step = [&](int32_t token, int32_t position, int32_t& next) {
        ++d.passes;
        next = script(position, token);
        return AURALIS_STATUS_OK;
    };
    d.status = vr::greedy_decode(
        int32_t(prompt.size()), limits(n_audio), step, [] { return false; }, d.tokens);
    return d;
}

Decoded speculative(const std::vector<int32_t>& prompt, int32_t n_audio, int32_t K, const Script& script,
                    std::vector<std::vector<int32_t>>* fed = nullptr) {
    Decoded d;
    d.tokens = {script(int32_t(prompt.size()) - 1, prompt.back())};
    const vr::VerifyPassFn verify = [&](const std::vector<int32_t>& ids, int32_t position, std::vector<int32_t>& pred) {
        ++d.passes;
        EXPECT_EQ(ids.size(), size_t(K) + 1);
        for (size_t t = 0; t < ids.size(); ++t) pred[t] = script(position + int32_t(t), ids[t]);
        if (fed != nullptr) fed->push_back(ids);
        return AURALIS_STATUS_OK;
    };
    d.status = vr::speculative_decode(
        prompt, K, limits(n_audio), verify, [] { return false; }, d.tokens);
    return d;
}

const std::vector<int32_t> kPrompt{1, kPad, kPad, kPad};

struct ScriptCase {
    std::string what;
    int32_t n_audio;
    Script script;
};

std::vector<ScriptCase> scripts() {
    return {
        // Pads for ever: every draft (a pad after a pad) is taken.
        {"pads to the end", 40, [](int32_t, int32_t) { return kPad; }},
        // A new token at every position: no draft is ever taken.
        {"never repeats", 30, [](int32_t p, int32_t) { return 100 + p; }},
        // A cycle of three: drafts repeat what followed the last occurrence.
        {"cycles", 50, [](int32_t, int32_t t) { return t == kPad ? 10
                                                       : t == 10 ? 11
                                                       : t == 11 ? 12
                                                                 : 10; }},
        // End-of-stream in the middle of a run of accepted pads.
        {"eos inside a run", 60, [](int32_t p, int32_t) { return p == 20 ? kEos : kPad; }},
        // Pads, then words from position 10, end-of-stream at 25.
        {"words then eos", 60, [](int32_t p, int32_t) { return p < 10    ? kPad
                                                               : p == 25 ? kEos
                                                                         : 30 + p % 4; }},
        // The audio ends one position after the prompt.
        {"one position left", 5, [](int32_t, int32_t) { return kPad; }},
        {"no position left", 4, [](int32_t, int32_t) { return kPad; }},
    };
}

TEST(VoxtralRealtimeDecode, SpeculativeGivesTheGreedyTokensForEveryDraftCount) {
    for (const ScriptCase& c : scripts()) {
        const Decoded want = greedy(kPrompt, c.n_audio, c.script);
        ASSERT_EQ(want.status, AURALIS_STATUS_OK);
        for (int32_t K = 1; K <= 8; ++K) {
            const Decoded got = speculative(kPrompt, c.n_audio, K, c.script);
            EXPECT_EQ(got.status, AURALIS_STATUS_OK);
            EXPECT_EQ(got.tokens, want.tokens) << c.what << " K " << K;
            EXPECT_LE(got.passes, want.passes) << c.what << " K " << K;
        }
    }
}

TEST(VoxtralRealtimeDecode, GreedyStopsAtEndOfStreamOrTheEndOfTheAudio) {
    const Decoded pads = greedy(kPrompt, 40, [](int32_t, int32_t) { return kPad; });
    EXPECT_EQ(pads.tokens.size(), size_t(40 - 4 + 1));
    EXPECT_EQ(pads.passes, 40 - 4);
    const Decoded ended = greedy(kPrompt, 40, [](int32_t p, int32_t) { return p == 6 ? kEos : kPad; });
    EXPECT_EQ(ended.tokens, (std::vector<int32_t>{kPad, kPad, kPad}));
}

TEST(VoxtralRealtimeDecode, AcceptedDraftsSaveTheirPasses) {
    const Script pads = [](int32_t, int32_t) { return kPad; };
    EXPECT_EQ(speculative(kPrompt, 40, 1, pads).passes, 18);  // two tokens a pass over 36 positions
    EXPECT_EQ(speculative(kPrompt, 40, 8, pads).passes, 4);   // nine a pass
    const Script fresh = [](int32_t p, int32_t) { return 100 + p; };
    EXPECT_EQ(speculative(kPrompt, 30, 4, fresh).passes, greedy(kPrompt, 30, fresh).passes);
}

TEST(VoxtralRealtimeDecode, DraftsRepeatWhatFollowedTheLastOccurrence) {
    // Prompt 1 7 8 7 9, first prediction 7: the last 7 of the prompt is
    // followed by 9 and the first prediction, then nothing; the filler pads
    // the rest.
    const std::vector<int32_t> prompt{1, 7, 8, 7, 9};
    std::vector<std::vector<int32_t>> fed;
    const Script script = [](int32_t p, int32_t) { return p == 4 ? 7 : kEos; };
    speculative(prompt, 20, 3, script, &fed);
    ASSERT_FALSE(fed.empty());
    EXPECT_EQ(fed[0], (std::vector<int32_t>{7, 9, 7, kPad}));
}

TEST(VoxtralRealtimeDecode, AFirstEndOfStreamAndAnAbortStopBeforeAnyPass) {
    for (int32_t K : {0, 1, 4}) {
        Decoded d;
        d.tokens = {kEos};
        const vr::GreedyStepFn step = [&](int32_t, int32_t, int32_t& next) {
            ++d.passes;
            next = kPad;
            return AURALIS_STATUS_OK;
        };
        const vr::VerifyPassFn verify = [&](const std::vector<int32_t>&, int32_t, std::vector<int32_t>& pred) {
            ++d.passes;
            pred.assign(pred.size(), kPad);
            return AURALIS_STATUS_OK;
        };
        const auto run = [&](const vr::AbortFn& aborted) {
            return K == 0 ? vr::greedy_decode(4, limits(40), step, aborted, d.tokens)
                          : vr::speculative_decode(kPrompt, K, limits(40), verify, aborted, d.tokens);
        };
        EXPECT_EQ(run([] { return false; }), AURALIS_STATUS_OK);
        EXPECT_EQ(d.tokens, std::vector<int32_t>{kEos});
        d.tokens = {kPad};
        EXPECT_EQ(run([] { return true; }), AURALIS_STATUS_ABORTED) << K;
        EXPECT_EQ(d.passes, 0) << K;
        EXPECT_EQ(d.tokens, std::vector<int32_t>{kPad});
    }
}

TEST(VoxtralRealtimeDecode, AFailingPassEndsTheDecodeWithItsStatus) {
    const vr::GreedyStepFn step = [](int32_t, int32_t, int32_t&) { return AURALIS_STATUS_BACKEND_ERROR; };
    const vr::VerifyPassFn verify = [](const std::vector<int32_t>&, int32_t, std::vector<int32_t>&) {
        return AURALIS_STATUS_BACKEND_ERROR;
    };
    std::vector<int32_t> tokens{kPad};
    EXPECT_EQ(vr::greedy_decode(
                  4, limits(40), step, [] { return false; }, tokens),
              AURALIS_STATUS_BACKEND_ERROR);
    EXPECT_EQ(vr::speculative_decode(
                  kPrompt, 2, limits(40), verify, [] { return false; }, tokens),
              AURALIS_STATUS_BACKEND_ERROR);
}

}  // namespace
