// GigaAM's host decoders on scripted inputs: the CTC collapse (repeats,
// blanks, ties), the RNN-T greedy search against a plain unblocked
// double-precision reference on random heads of one and two predictor
// layers, its symbol limit and all-blank joints, and the result a decode
// leaves (text and raw text, token records timed at 40 ms a frame).
#include "arch/gigaam/gigaam_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam_ctc.h"
#include "arch/gigaam/gigaam_rnnt.h"
#include "gigaam_fixture.h"
#include "gigaam_loaded.h"
#include "log_capture.h"

namespace {

using auralis::DecodedToken;
using auralis::gigaam::GigaamHostHead;
using auralis::gigaam::GigaamHparams;

// Two parallel vectors: ids[i] was emitted at frames[i]. The defaulted equality compares both, so
// a right token at the wrong frame still fails a test.
struct Emitted {
    std::vector<int32_t> ids, frames;
    bool operator==(const Emitted&) const = default;
};

// Keeps only the id and the frame, so the other fields of a DecodedToken take no part in the
// comparisons below.
Emitted emitted(const std::vector<DecodedToken>& tokens) {
    Emitted e;
    for (const DecodedToken& t : tokens) {
        e.ids.push_back(t.id);
        e.frames.push_back(t.frame);
    }
    return e;
}

std::vector<float> random(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    return fixture::fill_values(fixture::Fill::random(seed, scale, offset), n);
}

// A CTC head over V classes that reads a V-wide state as its logits.
struct ScriptedCtc {
    // The last class is the blank, here 7, which leaves 0 to 6 as real tokens.
    static constexpr int32_t kClasses = 8, kBlank = kClasses - 1;
    GigaamHparams hp;
    GigaamHostHead head;
    ScriptedCtc() {
        hp.head_kind = auralis::gigaam::GigaamHeadKind::kCtc;
        // The state is as wide as the class count, which makes the weight square and lets it be an
        // identity matrix.
        hp.d_model = hp.head_num_classes = kClasses;
        head.ctc_weight.assign(size_t(kClasses * kClasses), 0.0f);
        // Ones on the diagonal (class 2 sits at index 2 * 8 + 2 = 18) and a zero bias make the
        // logits equal to the state, so a test picks the winner of a frame directly.
        for (int32_t c = 0; c < kClasses; ++c) head.ctc_weight[size_t(c * kClasses + c)] = 1.0f;
        head.ctc_bias.assign(size_t(kClasses), 0.0f);
    }
    // One state per frame: the listed classes score 1, the others 0.
    static std::vector<float> states(const std::vector<std::vector<int32_t>>& winners) {
        // Frames lie one after another, 8 floats each. Listing two classes for one frame gives
        // them equal scores, which is how the tests script a tie.
        std::vector<float> s;
        for (const auto& frame : winners) {
            std::vector<float> row(size_t(kClasses), 0.0f);
            for (int32_t c : frame) row[size_t(c)] = 1.0f;
            s.insert(s.end(), row.begin(), row.end());
        }
        return s;
    }
};

TEST(GigaamCtcDecode, CollapsesRepeatsAndDropsBlanks) {
    const ScriptedCtc ctc;
    const int32_t blank = ScriptedCtc::kBlank;
    struct Case {
        std::vector<std::vector<int32_t>> frames;
        Emitted want;
    };
    // A blank between equal tokens separates them, so the first case emits 1 at frames 0 and 3,
    // while an unbroken run keeps only its first frame. Ties go to the lowest class: {2, 5} gives
    // 2, and {4, 2} followed by {2} is one run of 2 starting at frame 0. Had 4 won that tie, two
    // tokens would come out. The last case shows that class 0 is an ordinary token and not a
    // blank.
    for (const Case& c : std::vector<Case>{
             {{{1}, {1}, {blank}, {1}}, {{1, 1}, {0, 3}}},
             {{{1}, {1}, {1}}, {{1}, {0}}},
             {{{2, 5}}, {{2}, {0}}},
             {{{4, 2}, {2}}, {{2}, {0}}},
             {{{blank}, {blank}}, {}},
             {{{3}, {0}, {3}}, {{3, 0, 3}, {0, 1, 2}}},
         }) {
        const std::vector<float> states = ScriptedCtc::states(c.frames);
        // The output starts with a stale token that the decoder has to drop. The all-blank case
        // would show it most plainly, since nothing may remain there.
        std::vector<DecodedToken> out{{9, 0.0f, 9, 1}};
        ASSERT_EQ(auralis::gigaam::gigaam_ctc_decode(ctc.head, ctc.hp, states.data(), int32_t(c.frames.size()),
                                                     ScriptedCtc::kClasses, out),
                  AURALIS_STATUS_OK);
        EXPECT_EQ(emitted(out), c.want) << c.frames.size() << " frames";
    }
}

TEST(GigaamCtcDecode, RefusesBadArgumentsAndMismatchedHeads) {
    ScriptedCtc ctc;
    // One well-formed frame, so that each call below has a single thing wrong with it.
    const std::vector<float> states = ScriptedCtc::states({{1}});
    std::vector<DecodedToken> out;
    EXPECT_EQ(auralis::gigaam::gigaam_ctc_decode(ctc.head, ctc.hp, nullptr, 1, 8, out),
              AURALIS_STATUS_INVALID_ARGUMENT);
    // Zero frames count as a bad argument here, not as an empty transcript.
    EXPECT_EQ(auralis::gigaam::gigaam_ctc_decode(ctc.head, ctc.hp, states.data(), 0, 8, out),
              AURALIS_STATUS_INVALID_ARGUMENT);
    // Only the bias shrinks, from 8 to 7. The weight keeps its 64 values, so the message has to
    // report one size that fits and one that doesn't.
    ctc.head.ctc_bias.pop_back();
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::gigaam::gigaam_ctc_decode(ctc.head, ctc.hp, states.data(), 1, 8, out),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("gigaam decoder (ctc): host head shape mismatch (ctc_w=64 expected=64, ctc_b=7 expected=8)"))
        << log.all();
}

// A random RNN-T head and the plain greedy search over it in double
// precision: one frame at a time, the predictor run after every emission.
struct RandomTransducer {
    GigaamHparams hp;
    GigaamHostHead head;
    int32_t d_model = 4;

    // Each tensor draws from its own seed: the embedding from seed, the joint from seed + 1 to
    // seed + 6, and layer l of the LSTM from seed + 10 + l, + 20 + l and + 30 + l. With ten layers
    // or fewer these ranges stay apart; an eleventh would reuse a seed of the next range.
    RandomTransducer(int32_t layers, uint32_t seed, float blank_bias) {
        hp.head_kind = auralis::gigaam::GigaamHeadKind::kRnnt;
        hp.pred_hidden = 8;
        hp.pred_n_layers = layers;
        hp.joint_hidden = 8;
        hp.num_classes = hp.pred_vocab = 12;
        // These sizes repeat the hparams set above in size_t and must change together with them,
        // or the head no longer matches its own description.
        const size_t h = 8, j = 8, v = 12, d = size_t(d_model);
        // A strong input and a weak recurrence: the last token steers the joint.
        head.embedding = random(v * h, seed, 2.0f);
        for (int32_t l = 0; l < layers; ++l) {
            // Each layer holds four gates of h rows stacked in one matrix, so both weights have 4
            // * 8 * 8 = 256 values and the bias has 32.
            head.lstm.push_back({random(4 * h * h, seed + 10 + l, 1.5f), random(4 * h * h, seed + 20 + l, 0.3f),
                                 random(4 * h, seed + 30 + l, 0.3f)});
        }
        head.joint_enc_weight = random(j * d, seed + 1, 1.0f);
        head.joint_enc_bias = random(j, seed + 2, 0.3f);
        head.joint_pred_weight = random(j * h, seed + 3, 1.0f);
        head.joint_pred_bias = random(j, seed + 4, 0.3f);
        head.joint_out_weight = random(v * j, seed + 5, 1.0f);
        head.joint_out_bias = random(v, seed + 6, 0.3f);
        // The blank is the last class, so a positive blank_bias makes it win more often and leaves
        // fewer tokens per frame.
        head.joint_out_bias.back() += blank_bias;
    }

    // Predictor state and last token carry over from frame to frame; they change only when a token
    // is emitted. The result is what rnnt_greedy_decode has to reproduce exactly, frames included.
    Emitted reference(const std::vector<float>& states, int32_t frames, int32_t max_symbols) const {
        const int32_t h = hp.pred_hidden, blank = hp.num_classes - 1;
        // cs is initialised after hs in the same declaration, so it starts as a copy of the zeroed
        // states.
        std::vector<std::vector<double>> hs(head.lstm.size(), std::vector<double>(size_t(h), 0.0)), cs = hs;
        Emitted e;
        // -1 means that nothing has been emitted yet; the predictor then reads a zero vector
        // instead of an embedding.
        int32_t last = -1;
        for (int32_t t = 0; t < frames; ++t) {
            // Reaching max_symbols moves on to the next frame without a blank, and the state of
            // the last emission is kept.
            for (int32_t symbols = 0; symbols < max_symbols; ++symbols) {
                // The predictor writes into trial copies. They replace hs and cs only after an
                // emission, so a blank leaves no trace in the recurrent state.
                auto next_h = hs, next_c = cs;
                std::vector<double> x(size_t(h), 0.0);
                // The test on last sits in the loop condition, so x stays zero and no negative
                // index is formed before the first token.
                for (int32_t k = 0; k < h && last >= 0; ++k) x[size_t(k)] = head.embedding[size_t(last * h + k)];
                for (size_t l = 0; l < head.lstm.size(); ++l) {
                    lstm(head.lstm[l], x, hs[l], cs[l], next_h[l], next_c[l]);
                    // The output of one layer is the input of the next; after the loop x holds the
                    // top layer's output, which the joint reads.
                    x = next_h[l];
                }
                const int32_t k = joint(&states[size_t(t * d_model)], x);
                // Leaving before the assignments below is what discards the trial state. The next
                // frame then repeats the same predictor step and meets it with a new encoder
                // state.
                if (k == blank) break;
                e.ids.push_back(k);
                e.frames.push_back(t);
                hs = next_h;
                cs = next_c;
                last = k;
            }
        }
        return e;
    }

private:
    static double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

    // One LSTM step. The 4 * n rows hold, in this order, the input gate, the forget gate, the
    // candidate and the output gate, n rows each. With n = 8, unit 3 reads rows 3, 11, 19 and 27.
    void lstm(const auralis::gigaam::GigaamHostLstm& w, const std::vector<double>& x, const std::vector<double>& h,
              const std::vector<double>& c, std::vector<double>& h_out, std::vector<double>& c_out) const {
        const int32_t n = hp.pred_hidden;
        std::vector<double> g(static_cast<size_t>(4 * n));
        for (int32_t r = 0; r < 4 * n; ++r) {
            double sum = w.bias[size_t(r)];
            for (int32_t k = 0; k < n; ++k)
                sum += w.wx[size_t(r * n + k)] * x[size_t(k)] + w.wh[size_t(r * n + k)] * h[size_t(k)];
            g[size_t(r)] = sum;
        }
        for (int32_t k = 0; k < n; ++k) {
            c_out[size_t(k)] =
                sigmoid(g[size_t(k)]) * std::tanh(g[size_t(2 * n + k)]) + sigmoid(g[size_t(n + k)]) * c[size_t(k)];
            // Reads the new cell value, so c_out[k] has to be set first.
            h_out[size_t(k)] = sigmoid(g[size_t(3 * n + k)]) * std::tanh(c_out[size_t(k)]);
        }
    }

    // Projects the encoder state and the predictor output to the joint width, adds them with both
    // biases, rectifies the sum and returns the class with the largest logit.
    int32_t joint(const float* state, const std::vector<double>& g) const {
        const int32_t j = hp.joint_hidden, n = hp.pred_hidden;
        std::vector<double> z(static_cast<size_t>(j));
        for (int32_t i = 0; i < j; ++i) {
            double sum = double(head.joint_enc_bias[size_t(i)]) + head.joint_pred_bias[size_t(i)];
            for (int32_t k = 0; k < d_model; ++k) sum += head.joint_enc_weight[size_t(i * d_model + k)] * state[k];
            for (int32_t k = 0; k < n; ++k) sum += head.joint_pred_weight[size_t(i * n + k)] * g[size_t(k)];
            z[size_t(i)] = std::max(sum, 0.0);
        }
        int32_t best = 0;
        double top = -INFINITY;
        for (int32_t v = 0; v < hp.num_classes; ++v) {
            double logit = head.joint_out_bias[size_t(v)];
            for (int32_t i = 0; i < j; ++i) logit += head.joint_out_weight[size_t(v * j + i)] * z[size_t(i)];
            // The strict comparison keeps the first of equal logits, so a tie goes to the lowest
            // class, as in the CTC cases.
            if (logit > top) {
                top = logit;
                best = v;
            }
        }
        return best;
    }
};

TEST(GigaamRnntDecode, MatchesThePlainSearchOnRandomHeads) {
    constexpr int32_t kFrames = 90;  // three blocks of 32 and a part
    for (int32_t layers : {1, 2}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            // A limit of 2 makes frames run into the symbol limit, while 10 gives them room to end
            // on a blank.
            for (int32_t max_symbols : {10, 2}) {
                // Multiplying by 100 keeps the seeds derived inside one head clear of those of the
                // next, and of the bare seeds 1 to 3 used for the states.
                const RandomTransducer rnnt(layers, seed * 100, 1.5f);
                const std::vector<float> states = random(size_t(kFrames * rnnt.d_model), seed, 1.0f);
                std::vector<DecodedToken> out;
                ASSERT_EQ(auralis::gigaam::rnnt_greedy_decode(rnnt.head, rnnt.hp, states.data(), kFrames, rnnt.d_model,
                                                              max_symbols, out),
                          AURALIS_STATUS_OK);
                const Emitted want = rnnt.reference(states, kFrames, max_symbols);
                EXPECT_EQ(emitted(out), want) << layers << " layers, seed " << seed << ", " << max_symbols;
                // Frames without a token, with one and with several all occur.
                std::vector<int32_t> per_frame(size_t(kFrames), 0);
                // Counted on the reference, not on the decoder: this checks that the random heads
                // exercise the search. A head that only ever gave blanks would match trivially.
                // The entry 2 in the loop below stands for two or more.
                for (int32_t t : want.frames) ++per_frame[size_t(t)];
                for (int32_t tokens : {0, 1, 2}) {
                    EXPECT_TRUE(std::any_of(per_frame.begin(), per_frame.end(),
                                            [&](int32_t n) { return tokens < 2 ? n == tokens : n >= 2; }))
                        << layers << " layers, seed " << seed << ": no frame with " << tokens << " tokens";
                }
            }
        }
    }
}

TEST(GigaamRnntDecode, StopsAtTenSymbolsAndSkipsBlankFrames) {
    RandomTransducer rnnt(1, 7, 0.0f);
    // With zero output weights the logits are just the output bias, whatever the frame or the
    // predictor state, so one raised bias decides every step.
    std::fill(rnnt.head.joint_out_weight.begin(), rnnt.head.joint_out_weight.end(), 0.0f);
    const std::vector<float> states = random(size_t(3 * rnnt.d_model), 8, 1.0f);
    std::vector<DecodedToken> out;
    // Class 11 is the blank and yields no tokens. Class 2 wins every step, so only the limit ends
    // a frame: 3 frames of 10 symbols make 30.
    for (const auto& [winner, count] : {std::pair{rnnt.hp.num_classes - 1, 0}, std::pair{2, 30}}) {
        std::fill(rnnt.head.joint_out_bias.begin(), rnnt.head.joint_out_bias.end(), 0.0f);
        rnnt.head.joint_out_bias[size_t(winner)] = 1.0f;
        ASSERT_EQ(auralis::gigaam::rnnt_greedy_decode(rnnt.head, rnnt.hp, states.data(), 3, rnnt.d_model, 10, out),
                  AURALIS_STATUS_OK);
        ASSERT_EQ(out.size(), size_t(count)) << winner;
        // Tokens 0 to 9 belong to frame 0, 10 to 19 to frame 1 and 20 to 29 to frame 2.
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].frame, int32_t(i / 10)) << i;
    }
    // Done last because it spoils the head: one layer of 8 units needs 4 * 8 = 32 biases and now
    // has 31.
    rnnt.head.lstm[0].bias.pop_back();
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::gigaam::rnnt_greedy_decode(rnnt.head, rnnt.hp, states.data(), 3, rnnt.d_model, 10, out),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("gigaam decoder (rnnt): host head shape mismatch (lstm_b=31 expected=32)")) << log.all();
}

class GigaamDecodeResult : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fixture::temp_folder("gigaam_decode");
        gigaam_fixture::Options o = gigaam_fixture::ctc();
        o.scripted_ctc = true;
        gigaam_fixture::make_file(o).write(folder_ + "/model.gguf");
        loaded_ = std::make_unique<gigaam_fixture::Loaded>(folder_ + "/model.gguf", AURALIS_BACKEND_CPU);
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a model
        // that failed to load.
        ASSERT_EQ(loaded_->status, AURALIS_STATUS_OK);
    }
    void TearDown() override {
        // Releases the model before its file is deleted.
        loaded_.reset();
        std::filesystem::remove_all(folder_);
    }
    // States of `frames` frames in which class c wins frame t for each (t, c).
    static std::vector<float> states(int32_t frames, const std::vector<std::pair<int32_t, int32_t>>& wins) {
        std::vector<float> s(size_t(frames) * 16, 0.0f);
        // Rows are 16 wide. Frames without a win stay all zero, and the tests rely on these giving
        // no token.
        for (const auto& [t, c] : wins) s[size_t(t * 16 + c)] = 5.0f;
        return s;
    }
    // d_model can be overridden so that a test can pass a width that doesn't fit the model.
    auralis_status decode(const std::vector<float>& s, int32_t frames, int32_t d_model = 16) {
        return auralis::gigaam::gigaam_decode(loaded_->session(), loaded_->model(), s.data(), frames, d_model, -1);
    }
    std::string folder_;
    std::unique_ptr<gigaam_fixture::Loaded> loaded_;
};

TEST_F(GigaamDecodeResult, TimesTokensAtFortyMillisecondsAFrame) {
    // The token wins at frame 25, so it starts at 25 * 40 = 1000 ms and ends one frame later, at
    // 1040 ms.
    ASSERT_EQ(decode(states(30, {{25, gigaam_fixture::kHello}}), 30), AURALIS_STATUS_OK);
    const auralis::gigaam::GigaamSession& s = loaded_->session();
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.timestamps, AURALIS_TIMESTAMPS_TOKEN);
    EXPECT_EQ(s.raw_text, " hello");
    EXPECT_EQ(s.text, "hello");
    ASSERT_EQ(s.tokens.size(), 1u);
    EXPECT_EQ(s.tokens[0].id, gigaam_fixture::kHello);
    // The token record keeps the word-start mark, whereas raw_text shows it as a space and text
    // drops that space.
    EXPECT_EQ(s.tokens[0].text, gigaam_fixture::kWordStart + "hello");
    EXPECT_EQ(s.tokens[0].start_ms, 1000);
    EXPECT_EQ(s.tokens[0].end_ms, 1040);
    EXPECT_EQ(s.tokens[0].segment, 0);
    // No words are built at token granularity, so the token points to none.
    EXPECT_EQ(s.tokens[0].word, -1);
    EXPECT_EQ(s.tokens[0].confidence, 0.0f);
    EXPECT_TRUE(s.words.empty());
    EXPECT_TRUE(s.segments.empty());
}

TEST_F(GigaamDecodeResult, DropsOneLeadingSpaceAndKeepsTheResultOnFailure) {
    using gigaam_fixture::kHello, gigaam_fixture::kSpace, gigaam_fixture::kWorld;
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> wins;
        std::string raw, text;
    };
    // A space token before " hello" gives two leading spaces, of which text loses only one. Tokens
    // 4 and 5 bring no space, so raw and final text agree. No wins at all is a valid, empty result
    // and not an error.
    for (const Case& c : std::vector<Case>{{{{0, kSpace}, {2, kHello}}, "  hello", " hello"},
                                           {{{1, kHello}, {2, kWorld}}, " hello world", "hello world"},
                                           {{{1, 4}, {3, 5}}, "ab", "ab"},
                                           {{}, "", ""}}) {
        ASSERT_EQ(decode(states(4, c.wins), 4), AURALIS_STATUS_OK);
        EXPECT_EQ(loaded_->session().raw_text, c.raw);
        EXPECT_EQ(loaded_->session().text, c.text);
        EXPECT_EQ(loaded_->session().tokens.size(), c.wins.size());
        EXPECT_TRUE(loaded_->session().valid);
    }
    // Puts a known result in the session first. The refused call carries a different word, so any
    // partial overwrite would show in the text.
    ASSERT_EQ(decode(states(4, {{1, kWorld}}), 4), AURALIS_STATUS_OK);
    EXPECT_EQ(decode(states(4, {{1, kHello}}), 4, 15), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(loaded_->session().text, "world");
    EXPECT_EQ(loaded_->session().tokens.size(), 1u);
}

}  // namespace
