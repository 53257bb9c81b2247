// The host side of Whisper decoding against plain references: timestamp
// rules, the greedy and sampled choices with their log-probabilities, the
// compression ratio, window segments, decoder prompts and run options.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <vector>

#include "arch/whisper/whisper_options.h"
#include "arch/whisper/whisper_prompts.h"
#include "arch/whisper/whisper_segments.h"
#include "arch/whisper/whisper_token_rules.h"
#include "fixture/gguf_fixture.h"
#include "whisper_fixture.h"
#include "whisper_loading.h"

namespace {

using namespace auralis::whisper;

// Minus infinity marks a blocked id in a logit row, both where the rules write it and where the
// choices read it.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A small vocabulary: text 0 … 9, eot 10, no-timestamps 11, timestamps
// 12 … 19.
constexpr int32_t kVocab = 20, kEot = 10, kNoTs = 11, kTs = 12;

// The leading `true` turns the rules on, and a max_initial of −1 sets no limit on the first
// timestamp.
TimestampRules rules(int32_t max_initial = -1) { return {true, kNoTs, kTs, kVocab, kEot, max_initial}; }

// Takes the row by value, so the rules write into a copy and one row can serve many cases. An id
// counts as open when its logit is not −inf; the input row itself must therefore hold no −inf.
std::vector<bool> allowed_after(const std::vector<int32_t>& tokens, std::vector<float> row, int32_t max_initial = -1) {
    apply_timestamp_rules(row.data(), tokens, rules(max_initial));
    std::vector<bool> open;
    for (float v : row) open.push_back(v != -kInf);
    return open;
}

// The ranges are half open: {10, 11} opens id 10 alone.
std::vector<bool> ids(std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
    std::vector<bool> v(kVocab, false);
    for (auto [from, to] : ranges) {
        for (int32_t i = from; i < to; ++i) v[size_t(i)] = true;
    }
    return v;
}

TEST(WhisperTimestampRules, EachHistoryOpensTheIdsTheRulesAllow) {
    // Text logits high enough that the timestamp mass never forces a
    // timestamp, except in the last case.
    std::vector<float> row(kVocab, 0.0f);
    // The eight timestamps at logit 0 weigh log 8 ≈ 2.08 together, well below the 5.0 of a text
    // id, so what closes in these cases is due to the history.
    for (int32_t i = 0; i < kTs; ++i) row[size_t(i)] = 5.0f;
    // `tokens` is what the attempt has produced so far, `open` the ids that must survive. The
    // initial limit is inclusive: 2 opens 12, 13 and 14. After text that follows timestamp 13 the
    // next one must be later, from 14 on; after a closing 15, the same 15 may come again to open
    // the next segment.
    const struct {
        const char* name;
        std::vector<int32_t> tokens;
        int32_t max_initial;
        std::vector<bool> open;
    } cases[] = {
        {"first token: a timestamp, never eot", {}, -1, ids({{kTs, kVocab}})},
        {"first token within the initial limit", {}, 2, ids({{kTs, kTs + 3}})},
        {"after <|t1|> text: text, eot or a timestamp after t1", {kTs + 1, 3}, -1, ids({{0, 10}, {10, 11}, {kTs + 2, kVocab}})},
        {"after text <|t3|>: eot or a later-or-equal timestamp", {kTs, 3, kTs + 3}, -1, ids({{10, 11}, {kTs + 3, kVocab}})},
        {"after two timestamps: no timestamp", {kTs, 3, kTs + 3, kTs + 3}, -1, ids({{0, kTs - 2}, {kEot, kEot + 1}})},
        {"after the attempt's first timestamp: no timestamp", {kTs + 2}, -1, ids({{0, kNoTs}})},
    };
    for (const auto& c : cases) {
        std::vector<bool> open = allowed_after(c.tokens, row, c.max_initial);
        std::vector<bool> want = c.open;
        // The no-timestamps id must stay closed in every case, whatever the ranges above say.
        want[kNoTs] = false;
        EXPECT_EQ(open, want) << c.name;
    }
    // The timestamps' mass outweighs the best text token: only timestamps.
    std::vector<float> flat(kVocab, 0.0f);
    // After {12, 3} the timestamps 13 … 19 are open, seven at logit 0. Together they weigh log 7 ≈
    // 1.95, more than the best text logit 1.0, though none of them beats it alone.
    flat[3] = 1.0f;
    EXPECT_EQ(allowed_after({kTs, 3}, flat), ids({{kTs + 1, kVocab}}));
    // Without timestamps nothing changes.
    std::vector<float> untouched = row;
    // The empty history would force a timestamp if the rules were on, so an unchanged row shows
    // that the flag is checked.
    apply_timestamp_rules(untouched.data(), {}, {false, kNoTs, kTs, kVocab, kEot, -1});
    EXPECT_EQ(untouched, row);
}

TEST(WhisperChoice, GreedyAndSampledChoicesMatchPlainReferences) {
    std::vector<float> blocked(kVocab, -kInf);
    float logprob = 0.0f;
    std::mt19937 rng(1);
    // With no id open the choices fall back to id 0, and a log-probability of −inf tells the
    // caller that it was no real choice.
    EXPECT_EQ(argmax_logprob(blocked.data(), kVocab, &logprob), 0);
    EXPECT_EQ(logprob, -kInf);
    EXPECT_EQ(sample_token(blocked.data(), kVocab, 0.7f, rng, nullptr), 0);
    EXPECT_EQ(token_logprob(blocked.data(), kVocab, 3, 1.0f), -kInf);

    std::vector<float> row{1.0f, 3.0f, 3.0f, -kInf, 0.5f};
    // Ids 1 and 2 tie at 3.0, and the lower id wins.
    EXPECT_EQ(argmax_logprob(row.data(), 5, &logprob), 1);
    // The blocked id 3 adds nothing to the sum: log 44.54 ≈ 3.796, which makes the log-probability
    // about −0.796.
    const double sum = std::exp(1.0) + 2 * std::exp(3.0) + std::exp(0.5);
    EXPECT_NEAR(logprob, 3.0 - std::log(sum), 1e-6);
    // The row is multiplied by the temperature, not divided by it.
    const double half = std::exp(0.5) + 2 * std::exp(1.5) + std::exp(0.25);
    // At 0.5 the logit of id 4 becomes 0.25 and the sum about 11.90, so the result is near −2.226.
    EXPECT_NEAR(token_logprob(row.data(), 5, 4, 0.5f), 0.25 - std::log(half), 1e-6);
    // Id 5 lies just past a row of five; it yields −inf instead of a read beyond the end.
    EXPECT_EQ(token_logprob(row.data(), 5, 5, 0.5f), -kInf);

    // Two draws a, b make u = (b * 2^21 + a >> 11) / 2^53; the first
    // cumulative weight above u * S wins.
    for (uint32_t seed : {3u, 99u, 12345u}) {
        // Two engines with the same seed: sample_token draws from one, the plain calculation from
        // the other.
        std::mt19937 engine(seed), reference(seed);
        std::vector<double> scratch;
        const int32_t got = sample_token(row.data(), 5, 0.8f, engine, &scratch);
        std::vector<double> w(5, 0.0);
        double S = 0;
        for (int i = 0; i < 5; ++i) {
            // Here the temperature divides. Subtracting the maximum 3.0 first gives the best ids
            // weight exp(0) = 1, which keeps large logits from overflowing; the blocked id keeps
            // weight 0.
            if (std::isfinite(row[size_t(i)])) S += w[size_t(i)] = std::exp((double(row[size_t(i)]) - 3.0) / 0.8);
        }
        // The draws must be taken in this order, a then b. They are held in 64 bits because b is
        // shifted by 21: its 32 bits and the upper 21 of a fill 53 bits, and the division by 2^53
        // puts u in [0, 1).
        const uint64_t a = reference(), b = reference();
        const double r = double((b << 21) + (a >> 11)) / 9007199254740992.0 * S;
        // The last id stands in if rounding keeps the running sum from passing r. The strict
        // comparison below also means that id 3, with weight 0, cannot be picked: it never raises
        // the sum.
        int32_t want = 4;
        double c = 0;
        for (int i = 0; i < 5; ++i) {
            if ((c += w[size_t(i)]) > r) {
                want = i;
                break;
            }
        }
        EXPECT_EQ(got, want) << seed;
        // Equal next outputs prove that both engines advanced by the same number of draws.
        EXPECT_EQ(engine(), reference()) << "two draws per sample";
    }
    // Temperature 0 draws nothing.
    std::mt19937 greedy(5), untouched(5);
    // Temperature 0 takes the greedy path, with the same tie going to id 1, and leaves the engine
    // where it was.
    EXPECT_EQ(sample_token(row.data(), 5, 0.0f, greedy, nullptr), 1);
    EXPECT_EQ(greedy(), untouched());
}

TEST(WhisperChoice, NoSpeechProbabilityIsTheSoftmaxOverFiniteEntries) {
    std::vector<float> row{0.0f, std::log(3.0f), -kInf};
    // exp(0) = 1 and exp(log 3) = 3, so id 1 has 3 / 4. A row with no finite entry must give 0
    // rather than 0 / 0.
    EXPECT_NEAR(softmax_probability(row.data(), 3, 1), 0.75, 1e-6);
    std::vector<float> blocked(3, -kInf);
    EXPECT_EQ(softmax_probability(blocked.data(), 3, 1), 0.0);
}

TEST(WhisperCompressionRatio, PackedSizeOverDeflatedSize) {
    // An empty list has nothing to pack, so the ratio is defined as 0.
    EXPECT_EQ(whisper_compression_ratio({}, 51865), 0.0f);
    EXPECT_GT(whisper_compression_ratio(std::vector<int32_t>(100, 440), 51865), 2.4f);
    std::vector<int32_t> varied;
    // 7919 shares no factor with 50000, so the 40 ids are all different and leave deflate little
    // to shorten.
    for (int32_t i = 0; i < 40; ++i) varied.push_back((i * 7919) % 50000);
    EXPECT_LT(whisper_compression_ratio(varied, 51865), 1.5f);
    // 256 ids need 2 bytes each: 100 equal ids pack to 200 bytes.
    const float two = whisper_compression_ratio(std::vector<int32_t>(100, 7), 256);
    const float one = whisper_compression_ratio(std::vector<int32_t>(100, 7), 255);
    EXPECT_GT(two, one);
}

// The tokenizer of the tiny model with its whole token layout: the segment
// texts decode through it, and the special tokens are where they belong.
class WhisperWindowSegments : public ::testing::Test {
protected:
    // Loads the model once for the whole suite, as the tests just read it. One layer on each side
    // is enough, since these tests use its vocabulary and no pass is run.
    static void SetUpTestSuite() {
        whisper_fixture::Options o;
        o.dec_layers = o.enc_layers = 1;
        folder_ = new std::string(fixture::temp_folder("whisper_segments"));
        whisper_fixture::gguf_spec(o).write(*folder_ + "/m.gguf");
        model_ = new whisper_loading::ModelPtr(whisper_loading::loaded(*folder_ + "/m.gguf"));
    }
    static void TearDownTestSuite() {
        // The model goes before the folder that holds its file, and the path string goes last
        // because remove_all still needs it.
        delete model_;
        std::filesystem::remove_all(*folder_);
        delete folder_;
    }
    static const WhisperModel& model() { return whisper_loading::whisper(*model_); }
    // Looks up a word that is a single token, after byte_symbols has put it in the form the
    // vocabulary stores; a leading space is part of the word.
    static int32_t word(const std::string& w) { return model().vocabulary.token_id(fixture::byte_symbols(w)); }

    static std::string* folder_;
    static whisper_loading::ModelPtr* model_;
};
std::string* WhisperWindowSegments::folder_ = nullptr;
whisper_loading::ModelPtr* WhisperWindowSegments::model_ = nullptr;

TEST_F(WhisperWindowSegments, TimestampPairsCutSegmentsAndTheNextWindowsStart) {
    const whisper_fixture::TokenIds t = whisper_fixture::token_ids(51865);
    // Timestamps are 0.02 s apart, so T(1) is the first timestamp id plus 50. Rounding is needed
    // because s / 0.02 may fall just below a whole number.
    const auto T = [&](double s) { return t.timestamp(int32_t(std::lround(s / 0.02))); };
    const int32_t a = word(" hello"), b = word(" world");
    ASSERT_GE(a, 0);
    // The window starts at 5000 ms and is 3000 frames long, at 100 frames a second, so T(2) lies
    // at 7000 ms and at frame 200.
    const WindowTokens window{5000, 3000, true, t.timestamp_begin, t.vocab};
    struct Seg {
        std::string text;
        int64_t start, end;
    };
    // Two adjacent timestamps, equal or not, mark a cut. In "closed pair, then text" the cut falls
    // between the two T(2): the next window starts at frame 200, 5 ids are kept and the trailing
    // a, b are dropped. A single timestamp after text at the end closes the last slice and uses up
    // all 3000 frames. An end before its start is raised to the start, as in 7000 to 7000.
    const struct {
        const char* name;
        std::vector<int32_t> tokens;
        std::vector<Seg> segments;
        size_t lists;
        int32_t consumed;
        size_t kept;
    } cases[] = {
        {"no tokens", {}, {}, 0, 3000, 0},
        {"no closed pair", {T(0), a, b, T(2)}, {{"hello world", 5000, 7000}}, 1, 3000, 4},
        {"two segments, single ending", {T(0), a, T(1), T(1), b, T(2)}, {{"hello", 5000, 6000}, {"world", 6000, 7000}},
         2, 3000, 6},
        {"closed pair, then text", {T(0), a, b, T(2), T(2), a, b}, {{"hello world", 5000, 7000}}, 1, 200, 5},
        {"a slice not led by a timestamp", {a, T(1), T(1), b, T(2)}, {{"world", 6000, 7000}}, 1, 3000, 5},
        {"closing before opening: zero length", {T(2), a, T(1), T(1), b, T(3)}, {{"hello", 7000, 7000}, {"world", 6000, 8000}},
         2, 3000, 6},
        {"timestamps only: lists, no segment", {T(0), T(1), T(1), T(2)}, {}, 3, 100, 4},
    };
    for (const auto& c : cases) {
        const WindowSegments got = whisper_window_segments(c.tokens, model().vocabulary, window);
        // Sizes are asserted before the loop indexes both lists.
        ASSERT_EQ(got.segments.size(), c.segments.size()) << c.name;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(got.segments[i].text, c.segments[i].text) << c.name;
            EXPECT_EQ(got.segments[i].start_ms, c.segments[i].start) << c.name;
            EXPECT_EQ(got.segments[i].end_ms, c.segments[i].end) << c.name;
        }
        EXPECT_EQ(got.token_lists.size(), c.lists) << c.name;
        EXPECT_EQ(got.consumed_frames, c.consumed) << c.name;
        EXPECT_EQ(got.kept_tokens, c.kept) << c.name;
    }
    // Without timestamps the window is one list and no segment.
    const WindowSegments plain = whisper_window_segments({a, b}, model().vocabulary, {0, 3000, false, t.timestamp_begin, t.vocab});
    EXPECT_TRUE(plain.segments.empty());
    EXPECT_EQ(plain.token_lists.size(), 1u);
    EXPECT_EQ(plain.consumed_frames, 3000);
}

TEST_F(WhisperWindowSegments, PromptMaterialRefusesSpecialTokensAndKeepsTheBudget) {
    const WhisperModel& m = model();
    const int32_t prev = whisper_prev_token_id(m);
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    std::vector<int32_t> out;
    // A prompt of blanks counts as no prompt. Text that spells an existing special token is
    // refused, while an unknown or unclosed marker passes as ordinary text.
    const struct {
        const char* prompt;
        auralis_status status;
        bool empty;
    } texts[] = {
        {" \n\t ", AURALIS_STATUS_OK, true},
        {"hello <|en|> world", AURALIS_STATUS_INVALID_ARGUMENT, false},
        {"hello <|nosuch|> world", AURALIS_STATUS_OK, false},
        {"hello <| world", AURALIS_STATUS_OK, false},
    };
    for (const auto& c : texts) {
        ext.initial_prompt = c.prompt;
        EXPECT_EQ(whisper_extension_prompt(m, ext, prev, out), c.status) << c.prompt;
        // After a refusal the content of `out` is left unchecked, so `empty` has no meaning in
        // that row.
        if (c.status == AURALIS_STATUS_OK) {
            EXPECT_EQ(out.empty(), c.empty) << c.prompt;
        }
    }
    // Stays set while token prompts are tried: the refusals below show that given tokens take
    // precedence over it, and the case of n = 0 then falls back to it.
    ext.initial_prompt = "ignored";
    const int32_t at_start[] = {prev, 5}, at_one[] = {5, prev}, beyond[] = {5, 50257};
    ext.prompt_tokens = at_start;
    ext.n_prompt_tokens = 2;
    EXPECT_EQ(whisper_extension_prompt(m, ext, prev, out), AURALIS_STATUS_INVALID_ARGUMENT);
    ext.prompt_tokens = beyond;
    EXPECT_EQ(whisper_extension_prompt(m, ext, prev, out), AURALIS_STATUS_INVALID_ARGUMENT);
    ext.prompt_tokens = at_one;
    // The start-of-previous id is no text id either: only index 0 has its
    // own message, every other position is refused as a special id.
    EXPECT_EQ(whisper_extension_prompt(m, ext, prev, out), AURALIS_STATUS_INVALID_ARGUMENT);
    // prompt_tokens still points at ids that were just refused; with a count of 0 they must not be
    // looked at.
    ext.n_prompt_tokens = 0;
    EXPECT_EQ(whisper_extension_prompt(m, ext, prev, out), AURALIS_STATUS_OK);
    EXPECT_FALSE(out.empty()) << "n = 0 falls back to initial_prompt";

    // Every id equals its index, so the first id of the result tells where the cut was made.
    std::vector<int32_t> long_prompt(300);
    for (size_t i = 0; i < long_prompt.size(); ++i) long_prompt[i] = int32_t(i);
    auralis_run_params params;
    auralis_run_params_init(&params);
    for (int32_t budget : {223, 203}) {
        // The end of the prompt is kept and its start dropped: a budget of 223 leaves ids 77 …
        // 299, one of 203 leaves 97 … 299.
        ASSERT_EQ(whisper_prompt_tokens(params, prev, m, 50257, long_prompt, budget, out), AURALIS_STATUS_OK);
        ASSERT_EQ(out.size(), size_t(budget));
        EXPECT_EQ(out.front(), 300 - budget);
    }
    const char* terms[] = {"a", "b"};
    params.vocabulary = terms;
    params.n_vocabulary = 2;
    params.prompt = "hello";
    // With no ready-made ids the prompt is built from the run parameters, the term list first and
    // the free text after it.
    ASSERT_EQ(whisper_prompt_tokens(params, prev, m, 50257, {}, 223, out), AURALIS_STATUS_OK);
    EXPECT_EQ(m.vocabulary.decode(out.data(), int64_t(out.size())), " Glossary: a, b hello");
}

TEST_F(WhisperWindowSegments, DecoderPromptOrderAndPreviousText) {
    const whisper_fixture::TokenIds t = whisper_fixture::token_ids(51865);
    // PromptParts stores pointers to these vectors, so they must outlive p.
    const std::vector<int32_t> caller{1, 2}, later{1, 2}, prefix{7, 8};
    PromptParts p;
    p.prev_id = t.prev;
    p.budget = 4;
    p.timestamp_begin = t.timestamp_begin;
    p.n_vocab = t.vocab;
    p.sot = t.sot;
    p.language = t.language(0);
    p.task = t.transcribe;
    p.no_timestamps = t.nots;
    p.first_prompt = &caller;
    p.later_prompt = &later;
    p.prefix = &prefix;
    // The part found in every prompt; previous text goes before it and the prefix after it.
    const std::vector<int32_t> head{t.sot, t.language(0), t.transcribe, t.nots};
    auto with = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // First window: previous text from the caller prompt, then the prefix.
    DecoderPrompt first = whisper_decoder_prompt(p, {}, true, false);
    EXPECT_EQ(first.tokens, with(with({t.prev, 1, 2}, head), prefix));
    // The start token follows prev, 1 and 2, hence index 3; it moves with the length of the
    // previous text.
    EXPECT_EQ(first.sot_index, 3);
    // A later window under FIRST_SEGMENT without conditioning: no previous text.
    EXPECT_EQ(whisper_decoder_prompt(p, {}, false, false).tokens, head);
    // Conditioning: history entries ending in two timestamps lose the last;
    // an entry of two ids stays whole; the join is cut to the budget.
    const int32_t T0 = t.timestamp_begin, T1 = t.timestamp_begin + 50;
    // The second entry loses its last T1, so the join is 1, 2, T0, 5, T1, T0, T1; a budget of 4
    // keeps 5, T1, T0, T1. The prev token is not counted in the budget.
    const std::vector<std::vector<int32_t>> history{{1, 2}, {T0, 5, T1, T1}, {T0, T1}};
    EXPECT_EQ(whisper_decoder_prompt(p, history, false, true).tokens, with({t.prev, 5, T1, T0, T1}, head));
    // ALL_SEGMENTS: caller prompt, then the last (budget − its length) ids.
    p.all_segments = true;
    // The caller's 2 ids leave room for 4 − 2 = 2 from the history, its last T0 and T1. Without
    // conditioning the caller's ids stand alone.
    EXPECT_EQ(whisper_decoder_prompt(p, history, false, true).tokens, with({t.prev, 1, 2, T0, T1}, head));
    EXPECT_EQ(whisper_decoder_prompt(p, {}, false, false).tokens, with({t.prev, 1, 2}, head));
}

TEST(WhisperOptions, TemperaturesAndInitialTimestampLimit) {
    // Pairs of start and step with the length of the list: 0.5 and 0.2 give 0.5, 0.7 and 0.9, as
    // 1.1 would pass 1.0. A step of zero or less must yield the start alone, not an endless list.
    const std::vector<std::pair<std::pair<float, float>, size_t>> lists{
        {{0.0f, 0.2f}, 6}, {{0.5f, 0.2f}, 3}, {{0.3f, 0.0f}, 1}, {{0.0f, -1.0f}, 1}};
    for (const auto& [args, count] : lists) {
        const std::vector<float> t = whisper_temperatures(args.first, args.second);
        EXPECT_EQ(t.size(), count) << args.first << " " << args.second;
        EXPECT_FLOAT_EQ(t.front(), args.first);
    }
    EXPECT_NEAR(whisper_temperatures(0.5f, 0.2f).back(), 0.9f, 1e-6);
    // Summing 0.2 as a float may land slightly beside 1.0; the last temperature must not be lost
    // to that.
    EXPECT_NEAR(whisper_temperatures(0.0f, 0.2f).back(), 1.0f, 1e-6);
    // 1.0 s at 0.02 s per timestamp is index 50. Negative, NaN and infinite limits all become −1,
    // the value for no limit.
    EXPECT_EQ(whisper_max_initial_index(1.0f), 50);
    EXPECT_EQ(whisper_max_initial_index(-1.0f), -1);
    EXPECT_EQ(whisper_max_initial_index(std::nanf("")), -1);
    EXPECT_EQ(whisper_max_initial_index(kInf), -1);
}

}  // namespace
