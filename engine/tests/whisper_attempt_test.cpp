// One greedy decoding attempt against a plain greedy decoder on the
// reference model, whose suppression and timestamp rules are written here
// anew: the same tokens while the reference's best logit leads the next by a
// clear margin; and the attempt's step and log-probability counts.
#include "arch/whisper/whisper_attempt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "arch/whisper/whisper_decoder_passes.h"
#include "arch/whisper/whisper_token_rules.h"
#include "whisper_fixture.h"
#include "whisper_graph_session.h"
#include "whisper_greedy_reference.h"
#include "whisper_reference.h"

namespace {

namespace aw = auralis::whisper;
using whisper_graphs::Loaded;
using whisper_greedy::is_time;
using whisper_greedy::reference_greedy;

// Runs one attempt with timestamps and one without over the same encoded audio, and compares each
// with the reference decoder. The setup has an order: encoding gives T_enc, which sizes the
// caches, and the cross pass has to run before an attempt can decode. The reference starts from a
// copy of the session's own encoder output, so a mismatch points at decoding and not at the
// encoder.
TEST(WhisperAttempt, GreedyTokensMatchAPlainGreedyDecoderOnTheReference) {
    whisper_fixture::Options o;
    o.compact_vocabulary = true;
    const whisper_fixture::Description d = whisper_fixture::describe(o);
    const whisper_reference::Model reference(d);
    Loaded loaded(d, AURALIS_BACKEND_CPU, AURALIS_KV_F32);
    ASSERT_TRUE(loaded.ready());
    const aw::WhisperHparams& hp = loaded.model().hparams;
    const std::vector<float> mel = whisper_graphs::random_mel(200, o.mels, 23);
    const int32_t T_enc = whisper_graphs::encode(loaded, mel, 200);
    ASSERT_EQ(aw::whisper_prepare_kv(loaded.session(), loaded.model(), T_enc), AURALIS_STATUS_OK);
    ASSERT_EQ(aw::whisper_cross_pass(loaded.session(), loaded.model(), T_enc), AURALIS_STATUS_OK);
    const std::vector<float> states = whisper_graphs::enc_out_values(loaded.session());
    const whisper_reference::Values enc(states.begin(), states.end());

    for (const bool want_ts : {true, false}) {
        SCOPED_TRACE(want_ts);
        // Three ids with timestamps; without them the no-timestamps id makes a fourth, so the
        // first choice is read one position later.
        std::vector<int32_t> prompt{d.ids.sot, d.ids.language(0), d.ids.transcribe};
        if (!want_ts) prompt.push_back(d.ids.nots);
        aw::AttemptSetup setup;
        setup.prompt = &prompt;
        setup.T_enc = T_enc;
        setup.want_ts = want_ts;
        // The same limit goes to the reference below; with different limits the two could part at
        // the first timestamp.
        setup.max_initial = aw::max_initial_index(1.0f);
        setup.ids = {d.ids.nots, d.ids.timestamp_begin, d.ids.vocab, d.ids.eot};
        std::mt19937 generator(3);
        aw::Attempt attempt;
        ASSERT_EQ(aw::run_attempt(loaded.session(), loaded.model(), setup, generator, attempt, nullptr),
                  AURALIS_STATUS_OK);

        const std::vector<int32_t> want = reference_greedy(reference, enc, prompt, want_ts, hp, setup.max_initial, 8);
        // An empty or very short reference would let the prefix comparison pass while proving
        // little.
        ASSERT_GE(want.size(), 3u) << "the random model gives no clear margin";
        // Also keeps the iterator range below inside the attempt's tokens, which may run on past
        // the point where the reference stopped.
        ASSERT_GE(attempt.tokens.size(), want.size());
        EXPECT_EQ(std::vector<int32_t>(attempt.tokens.begin(), attempt.tokens.begin() + std::ptrdiff_t(want.size())),
                  want);
        if (want_ts) {
            EXPECT_TRUE(is_time(attempt.tokens[0], d.ids));
        }
        for (const int32_t t : attempt.text_tokens) {
            EXPECT_LT(t, d.ids.eot);
        }
        if (!attempt.ended_with_eot) {
            // No eot: the first token and 256 steps, one log-probability each.
            EXPECT_EQ(attempt.tokens.size(), size_t(aw::kMaxAttemptSteps));
            // One more than the tokens kept: the last choice is scored but not stored, so 256
            // tokens go with 257 log-probabilities.
            EXPECT_EQ(attempt.count, aw::kMaxAttemptSteps + 1);
        }
        // One choice scored at minus infinity, such as a suppressed token, would make the average
        // non-finite.
        EXPECT_TRUE(std::isfinite(attempt.avg_logprob()));
    }
}

}  // namespace
