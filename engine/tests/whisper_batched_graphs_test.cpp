// The batched Whisper decoder against the plain reference: three sequences
// of different lengths and encoder lengths stepped together, one position
// per step, give at each sequence's last position the reference's logits of
// its own history (F32 and F16 caches); the batched caches' tensors and
// sizes; the refusals with their messages.
#include "arch/whisper/whisper_batched_graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/whisper/whisper_compute.h"
#include "arch/whisper/whisper_decoder_passes.h"
#include "attention_reference.h"
#include "log_capture.h"
#include "whisper_graph_session.h"
#include "whisper_reference.h"

namespace {

namespace aw = auralis::whisper;
using whisper_graphs::Loaded;

constexpr int32_t kSequences = 3;
constexpr int32_t kFrames = 20;  // T_enc_max
// Cache rows per sequence. The step graph's window may be narrower, as the 8 below, but not wider:
// kContext + 1 is one of the refused cases.
constexpr int32_t kContext = 16;

whisper_fixture::Options small() {
    whisper_fixture::Options o;
    o.d_model = 32;
    o.ffn = 64;
    o.compact_vocabulary = true;
    return o;
}

// Copies ggml_nbytes(t) bytes, a length taken from the tensor and not from the data, so the host
// array must hold the tensor's full size in its own element type. The tensor must already have
// backend memory, which is why uploads come after whisper_alloc_graph.
void upload(ggml_tensor* t, const void* data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

// The batched graph's masks are uploaded as 16-bit floats. Both values used in them survive the
// conversion exactly: zero stays zero and minus infinity stays minus infinity.
std::vector<ggml_fp16_t> half(const std::vector<float>& values) {
    std::vector<ggml_fp16_t> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = ggml_fp32_to_fp16(values[i]);
    return out;
}

// Sequence s sees its first frames[s] encoder rows.
std::vector<float> cross_mask(const std::vector<int32_t>& frames) {
    // Starts with everything hidden, so encoder rows past a sequence's length need no further
    // write. With lengths 20, 12, 20 the second sequence owns entries 20 to 39: 20 to 31 become
    // zero and 32 to 39 stay at minus infinity.
    std::vector<float> mask(size_t(kFrames) * frames.size(), -std::numeric_limits<float>::infinity());
    for (size_t s = 0; s < frames.size(); ++s) {
        for (int32_t t = 0; t < frames[s]; ++t) mask[s * kFrames + size_t(t)] = 0.0f;
    }
    return mask;
}

struct BatchedCase {
    const char* label;
    int32_t kv_type;  // ggml's numbering: 0 F32, 1 F16
    // Upper bound on the relative RMS difference between a row of logits and the reference.
    double tolerance;
};

class WhisperBatchedSteps : public ::testing::TestWithParam<BatchedCase> {};

TEST_P(WhisperBatchedSteps, EachRowGivesTheReferenceLogitsOfItsOwnHistory) {
    const whisper_fixture::Description d = whisper_fixture::describe(small());
    const whisper_reference::Model reference(d);
    Loaded loaded(d);
    ASSERT_TRUE(loaded.ready());
    aw::WhisperSession& s = loaded.session();
    const aw::WhisperModel& m = loaded.model();
    const int64_t D = d.o.d_model, V = d.o.vocab;
    ASSERT_TRUE(aw::kv_cache_init_batched(s.kv, m.devices.primary, kContext, kFrames, int32_t(D),
                                          int32_t(d.o.dec_layers), kSequences, GetParam().kv_type));

    // Each sequence's encoder states; the second sees only 12 of its rows.
    const std::vector<int32_t> frames{kFrames, 12, kFrames};
    // Random numbers stand in for encoder output, since both decoders only have to agree on the
    // same input. The layout is sequence after sequence, each 20 rows of width 32, so sequence 2
    // starts at float 2 * 20 * 32 = 1280.
    const std::vector<float> states = whisper_graphs::random_mel(int64_t(kFrames) * kSequences, D, 5);
    ASSERT_TRUE(aw::ensure_compute_ctx(s, aw::kCrossContextBytes));
    // The cross keys and values go into s.kv, from which the step graph reads them. This graph
    // therefore has to be allocated, filled and computed before the first step runs.
    const aw::DecoderGraph cross =
        aw::build_cross_kv_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv, kFrames, kSequences);
    ASSERT_NE(cross.graph, nullptr);
    ASSERT_EQ(aw::whisper_alloc_graph(s, m, cross.graph, 0, nullptr), AURALIS_STATUS_OK);
    upload(cross.encoder_out, states.data());
    ASSERT_EQ(aw::whisper_compute_graph(s, cross.graph, "cross_kv"), AURALIS_STATUS_OK);

    // Lengths 2, 4 and 5, so the three rows end at different steps and are compared at p = 1, 3
    // and 4.
    const std::vector<std::vector<int32_t>> histories{
        {d.ids.sot, 400}, {d.ids.sot, d.ids.language(1), 300, 301}, {d.ids.sot, 1000, 2000, 3000, 220}};
    const int32_t kv_window = 8;
    ASSERT_TRUE(aw::ensure_compute_ctx(s, aw::kStepGraphContextBytes));
    // Built and allocated once, then computed five times with new inputs. A step thus depends on
    // the cache rows that the earlier steps wrote.
    const aw::BatchedStepGraph g =
        aw::build_step_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv, kv_window, kFrames, kSequences, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.logits->ne[0], V);
    EXPECT_EQ(g.logits->ne[1], kSequences);
    ASSERT_EQ(aw::whisper_alloc_graph(s, m, g.graph, 0, nullptr), AURALIS_STATUS_OK);
    // The encoder lengths do not change between steps, so this mask is uploaded once, while the
    // self mask grows and is sent again at each step.
    upload(g.cross_mask, half(cross_mask(frames)).data());

    // Every row takes position p at cache row p; a row past its history is
    // fed eot, as the batched run feeds finished rows.
    std::vector<float> self(size_t(kv_window) * kSequences, -std::numeric_limits<float>::infinity());
    // Five steps cover the longest history. They fill cache rows 0 to 4, inside the window of 8.
    for (int32_t p = 0; p < 5; ++p) {
        SCOPED_TRACE(p);
        std::vector<int32_t> tokens(kSequences), positions(kSequences, p);
        std::vector<int64_t> rows(kSequences, p);
        for (int32_t q = 0; q < kSequences; ++q) {
            const auto& h = histories[size_t(q)];
            tokens[size_t(q)] = p < int32_t(h.size()) ? h[size_t(p)] : d.ids.eot;
            // Opens one more cache row and keeps those opened before, so position p attends to
            // rows 0 to p. For q = 1 and p = 2 this is entry 1 * 8 + 2 = 10, with 8 and 9 already
            // open. Rows that have not been written stay hidden.
            self[size_t(q) * kv_window + size_t(p)] = 0.0f;
        }
        upload(g.token_ids, tokens.data());
        upload(g.pos_ids, positions.data());
        upload(g.kv_idx, rows.data());
        // The converted vector is a temporary that lives until the end of this statement. That is
        // long enough, because the tensor set copies the bytes before it returns.
        upload(g.self_mask, half(self).data());
        ASSERT_EQ(aw::whisper_compute_graph(s, g.graph, "step"), AURALIS_STATUS_OK);
        for (int32_t q = 0; q < kSequences; ++q) {
            const auto& h = histories[size_t(q)];
            // Compares a row once, at its last real token. Steps after that feed it eot, whose
            // logits have no counterpart in the history.
            if (p != int32_t(h.size()) - 1) continue;
            std::vector<float> row;
            aw::read_logit_row(g.logits, q, row);
            // The reference receives just the encoder rows the sequence may see. For q = 1 that is
            // 12 * 32 = 384 floats from float 640, so the cross mask has to act exactly like an
            // encoder output that is really shorter.
            const size_t first = size_t(q) * kFrames * size_t(D);
            const whisper_reference::Values enc(states.begin() + std::ptrdiff_t(first),
                                                states.begin() + std::ptrdiff_t(first + size_t(frames[size_t(q)]) * D));
            // The reference gets the complete history in one call, while the batch reached the
            // same position token by token through its cache.
            EXPECT_LE(ref::relative_rms(row, reference.last_logits(h, enc)), GetParam().tolerance) << q;
        }
    }
}

// Half-precision keys and values lose digits at each store, hence the much wider bound for the F16
// cache.
const BatchedCase kCases[] = {{"F32Cache", GGML_TYPE_F32, 1e-4}, {"F16Cache", GGML_TYPE_F16, 2e-2}};

// The label becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(CacheTypes, WhisperBatchedSteps, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

class WhisperBatchedCaches : public ::testing::Test {
protected:
    const whisper_fixture::Description d_ = whisper_fixture::describe(small());
    // Declared after d_ because members are initialised in declaration order and this one loads
    // from the description.
    Loaded loaded_{d_};
};

TEST_F(WhisperBatchedCaches, OneSequenceIsTheSingleCacheAndMoreAreSideBySide) {
    ASSERT_TRUE(loaded_.ready());
    aw::WhisperKvCache& kv = loaded_.session().kv;
    const int64_t D = d_.o.d_model, L = d_.o.dec_layers;
    ggml_backend_t backend = loaded_.model().devices.primary;
    // One sequence takes the single layout: names without a suffix, and 100 encoder rows padded to
    // 256.
    ASSERT_TRUE(aw::kv_cache_init_batched(kv, backend, kContext, 100, int32_t(D), int32_t(L), 1, 0));
    EXPECT_STREQ(ggml_get_name(kv.self_k), "kv_self_k");
    EXPECT_EQ(kv.T_pad, 256);
    EXPECT_EQ(kv.n_seq, 1);

    // Made again over the single cache, which goes first.
    ASSERT_TRUE(aw::kv_cache_init_batched(kv, backend, kContext, 100, int32_t(D), int32_t(L), 3, 1));
    const struct {
        const ggml_tensor* tensor;
        const char* name;
        int64_t rows;
    } tensors[] = {{kv.self_k, "kv_self_k_b", kContext},
                   {kv.self_v, "kv_self_v_b", kContext},
                   {kv.cross_k, "kv_cross_k_b", 100},
                   {kv.cross_v, "kv_cross_v_b", 100}};
    for (const auto& t : tensors) {
        EXPECT_STREQ(ggml_get_name(t.tensor), t.name);
        EXPECT_EQ(t.tensor->type, GGML_TYPE_F16) << t.name;
        // Side-by-side storage multiplies the single size by three, with no padding of the encoder
        // rows. With width 32 a self tensor has 16 * 32 * 3 = 1536 elements per layer and a cross
        // tensor 100 * 32 * 3 = 9600.
        EXPECT_EQ(ggml_nelements(t.tensor), t.rows * D * L * 3) << t.name;
    }
    EXPECT_EQ(kv.n_seq, 3);
    EXPECT_EQ(kv.n_ctx, kContext);
    EXPECT_EQ(kv.T_enc, 100);
    EXPECT_EQ(kv.T_pad, 100);
    EXPECT_EQ(kv.n_past, 0);
    EXPECT_FALSE(kv.cross_ready);

    // Going back to one sequence has to restore the single layout too, not merely shrink the
    // batched one.
    ASSERT_TRUE(aw::kv_cache_init_batched(kv, backend, kContext, 100, int32_t(D), int32_t(L), 1, 0));
    EXPECT_STREQ(ggml_get_name(kv.self_k), "kv_self_k");
    EXPECT_EQ(kv.n_seq, 1);
}

TEST_F(WhisperBatchedCaches, RefusalsSayWhy) {
    ASSERT_TRUE(loaded_.ready());
    aw::WhisperSession& s = loaded_.session();
    const aw::WhisperModel& m = loaded_.model();
    const int32_t D = int32_t(d_.o.d_model), L = int32_t(d_.o.dec_layers);
    {
        log_capture::LogCapture log;
        EXPECT_FALSE(aw::kv_cache_init_batched(s.kv, m.devices.primary, kContext, kFrames, D, L, 2, 2));
        EXPECT_TRUE(log.has(auralis::kLogError, "whisper kv_cache(batched): unsupported kv_type=2")) << log.all();
        // A refused type leaves no buffer behind, so the same cache object can be set up properly
        // just below.
        EXPECT_EQ(s.kv.buffer, nullptr);
    }
    // The cases below are measured against this cache of 2 sequences, 16 context rows and 20
    // encoder rows. Each differs from a valid request in one argument.
    ASSERT_TRUE(aw::kv_cache_init_batched(s.kv, m.devices.primary, kContext, kFrames, D, L, 2, 0));
    ASSERT_TRUE(aw::ensure_compute_ctx(s, aw::kStepGraphContextBytes));
    const struct {
        const char* what;
        int32_t kv_window, frames, sequences;
        bool flash;
        const char* message;
    } cases[] = {
        {"flash off", 8, kFrames, 2, false, "whisper step(batched): requires flash path"},
        {"window past the cache", kContext + 1, kFrames, 2, true, "kv_window"},
        {"other sequence count", 8, kFrames, 3, true, "the cache holds 2 sequences"},
        {"other encoder length", 8, kFrames - 1, 2, true, "the cache holds 2 sequences of 20 encoder rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::LogCapture log;
        const aw::BatchedStepGraph g = aw::build_step_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv,
                                                                    c.kv_window, c.frames, c.sequences, c.flash);
        EXPECT_EQ(g.graph, nullptr);
        // A refused graph still reports the width and sequence count that were asked for. Callers
        // have to test the graph pointer, since the counts do not show failure.
        EXPECT_EQ(g.n_kv, c.kv_window);
        EXPECT_EQ(g.n_seq, c.sequences);
        EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << log.all();
    }
    log_capture::LogCapture log;
    // The cross graph applies the same sequence check: 3 asked for, 2 held.
    EXPECT_EQ(aw::build_cross_kv_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv, kFrames, 3).graph, nullptr);
    EXPECT_TRUE(log.has(auralis::kLogError, "whisper cross_kv(batched): the cache holds 2 sequences")) << log.all();
}

}  // namespace
