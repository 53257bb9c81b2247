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
#include "whisper_reference.h"

namespace {

namespace aw = auralis::whisper;
using whisper_graphs::Loaded;
using Row = std::vector<double>;

constexpr double kMargin = 1e-3;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

void block(Row& row, int64_t from, int64_t to) {
    for (int64_t i = std::max<int64_t>(from, 0); i < std::min<int64_t>(to, int64_t(row.size())); ++i) {
        row[size_t(i)] = kNegInf;
    }
}

bool is_time(int32_t token, const whisper_fixture::TokenIds& ids) { return token >= ids.timestamp_begin; }

// The rules of a row given the tokens chosen so far in the attempt.
void rule(Row& row, const std::vector<int32_t>& chosen, bool want_ts, const aw::WhisperHparams& hp,
          const whisper_fixture::TokenIds& ids, int32_t max_initial) {
    for (const int32_t id : hp.suppress_tokens) block(row, id, id + 1);
    if (chosen.empty()) {
        for (const int32_t id : hp.begin_suppress_tokens) block(row, id, id + 1);
    }
    if (!want_ts) return;
    const int64_t begin = ids.timestamp_begin, n = int64_t(row.size());
    block(row, ids.nots, ids.nots + 1);
    const size_t k = chosen.size();
    if (k > 0 && is_time(chosen[k - 1], ids)) {
        const bool pair = k < 2 || is_time(chosen[k - 2], ids);
        if (pair) {
            block(row, begin, n);  // two in a row: text next
        } else {
            block(row, 0, ids.eot);  // a timestamp after text: another, or eot
        }
    }
    int32_t last_time = -1;
    for (const int32_t t : chosen) {
        if (is_time(t, ids)) last_time = t;
    }
    if (last_time >= 0) {
        const bool closing = k > 0 && is_time(chosen[k - 1], ids) && !(k < 2 || is_time(chosen[k - 2], ids));
        block(row, begin, closing ? last_time : last_time + 1);
    }
    if (k == 0) {
        block(row, 0, begin);
        block(row, begin + max_initial + 1, n);
    }
    double top = kNegInf;
    for (const double v : row) top = std::max(top, v);
    double total = 0.0;
    for (const double v : row) total += std::exp(v - top);
    const double lse = top + std::log(total);
    double time_mass = 0.0, best_text = kNegInf;
    for (int64_t i = 0; i < n; ++i) {
        const double lp = row[size_t(i)] - lse;
        if (i >= begin) {
            time_mass += std::exp(lp);
        } else {
            best_text = std::max(best_text, lp);
        }
    }
    if (std::log(time_mass) > best_text) block(row, 0, begin);
}

// Greedy tokens from the reference while the margin holds, at most `limit`.
std::vector<int32_t> reference_greedy(const whisper_reference::Model& reference, const whisper_reference::Values& enc,
                                      const std::vector<int32_t>& prompt, bool want_ts, const aw::WhisperHparams& hp,
                                      int32_t max_initial, size_t limit) {
    const whisper_fixture::Description& d = reference.description();
    const int64_t V = d.o.vocab;
    std::vector<int32_t> history = prompt, chosen;
    while (chosen.size() < limit) {
        const whisper_reference::Values all = reference.logits(history, enc);
        Row row(all.end() - V, all.end());
        rule(row, chosen, want_ts, hp, d.ids, max_initial);
        const auto best = std::max_element(row.begin(), row.end());
        const int32_t token = int32_t(best - row.begin());
        double second = kNegInf;
        for (size_t i = 0; i < row.size(); ++i) {
            if (int32_t(i) != token) second = std::max(second, row[i]);
        }
        if (*best - second < kMargin) break;
        if (token == d.ids.eot) break;
        chosen.push_back(token);
        history.push_back(token);
    }
    return chosen;
}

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
        std::vector<int32_t> prompt{d.ids.sot, d.ids.language(0), d.ids.transcribe};
        if (!want_ts) prompt.push_back(d.ids.nots);
        aw::AttemptSetup setup;
        setup.prompt = &prompt;
        setup.T_enc = T_enc;
        setup.want_ts = want_ts;
        setup.max_initial = aw::max_initial_index(1.0f);
        setup.ids = {d.ids.nots, d.ids.timestamp_begin, d.ids.vocab, d.ids.eot};
        std::mt19937 generator(3);
        aw::Attempt attempt;
        ASSERT_EQ(aw::run_attempt(loaded.session(), loaded.model(), setup, generator, attempt, nullptr),
                  AURALIS_STATUS_OK);

        const std::vector<int32_t> want = reference_greedy(reference, enc, prompt, want_ts, hp, setup.max_initial, 8);
        ASSERT_GE(want.size(), 3u) << "the random model gives no clear margin";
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
            EXPECT_EQ(attempt.count, aw::kMaxAttemptSteps + 1);
        }
        EXPECT_TRUE(std::isfinite(attempt.avg_logprob()));
    }
}

}  // namespace
