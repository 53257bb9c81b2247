// A sampled Whisper run with scripted logit rows against a plain sampler:
// the run's generator is the standard 32-bit Mersenne Twister seeded once
// with the run's seed, and each token is the first id whose running sum of
// exp((logit - max) / T) passes u × S, u built from two 32-bit draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "auralis.h"
#include "whisper_fixture.h"
#include "whisper_graph_session.h"
#include "whisper_run_options.h"

namespace {

using whisper_graphs::Loaded;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kTemperature = 0.7f;
constexpr uint32_t kSeed = 11;

// Row k offers three words and eot; eot grows likelier with k, so an
// attempt ends after a few draws. Every other id is out.
std::vector<float> offered(int32_t k, const whisper_fixture::TokenIds& ids) {
    std::vector<float> row(size_t(ids.vocab), kNegInf);
    row[300] = 1.0f;
    row[301] = 0.8f;
    row[302] = 0.5f;
    row[size_t(ids.eot)] = -1.5f + 0.4f * float(k);
    return row;
}

void script(void* user, float, int32_t k, std::vector<float>& logits) {
    const auto& ids = *static_cast<const whisper_fixture::TokenIds*>(user);
    if (k < 0) {
        logits.assign(logits.size(), 0.0f);  // a flat no-speech row: speech
        return;
    }
    logits = offered(k, ids);
}

int32_t plain_sample(const std::vector<float>& row, float t, std::mt19937& generator) {
    double top = -std::numeric_limits<double>::infinity();
    for (const float v : row) top = std::max(top, double(v));
    std::vector<double> w(row.size(), 0.0);
    double total = 0.0;
    for (size_t i = 0; i < row.size(); ++i) {
        if (std::isfinite(row[i])) w[i] = std::exp((double(row[i]) - top) / double(t));
        total += w[i];
    }
    const uint64_t a = generator();
    const uint64_t b = generator();
    const double u = (double(b) * 2097152.0 + double(a >> 11)) / 9007199254740992.0;
    double running = 0.0;
    for (size_t i = 0; i < row.size(); ++i) {
        running += w[i];
        if (running > u * total) return int32_t(i);
    }
    return int32_t(row.size()) - 1;
}

// The plain decode of the scripted rows: the suppress lists (the begin
// list on the first row only), then a draw per row until eot.
std::vector<int32_t> plain_tokens(const whisper_fixture::Description& d) {
    std::mt19937 generator(kSeed);
    std::vector<int32_t> tokens;
    for (int32_t k = 0;; ++k) {
        std::vector<float> row = offered(k, d.ids);
        for (const int32_t id : d.suppress_tokens) row[size_t(id)] = kNegInf;
        if (k == 0) {
            for (const int32_t id : d.begin_suppress_tokens) row[size_t(id)] = kNegInf;
        }
        const int32_t token = plain_sample(row, kTemperature, generator);
        if (token == d.ids.eot) return tokens;
        tokens.push_back(token);
    }
}

TEST(WhisperSampledRun, TheSeededRunDrawsThePlainSamplersTokens) {
    Loaded loaded(whisper_fixture::describe(whisper_fixture::tiny_options()));
    ASSERT_TRUE(loaded.ready());
    whisper_fixture::TokenIds ids = loaded.description.ids;
    loaded.session().row_script = &script;
    loaded.session().row_script_user = &ids;

    const std::vector<int32_t> want = plain_tokens(loaded.description);
    ASSERT_GE(want.size(), 3u);
    ASSERT_NE(std::count(want.begin(), want.end(), want[0]), std::ptrdiff_t(want.size())) << "one word only";

    whisper_run_options::RunOptions options(AURALIS_TIMESTAMPS_NONE);
    options.ext.temperature = kTemperature;
    options.ext.seed = kSeed;
    const std::vector<float> pcm(16000, 0.01f);
    ASSERT_EQ(auralis_run(&loaded.session(), pcm.data(), int32_t(pcm.size()), &options.params), AURALIS_STATUS_OK);
    EXPECT_EQ(std::string(auralis_result_text(&loaded.session())),
              loaded.model().vocabulary.decode(want.data(), int64_t(want.size())));
}

}  // namespace
