// Relative-position self-attention against the double-precision reference:
// square, banded, chunked, windowed and rectangular forms, fused and unfused,
// F32 and F16 weights; the geometry checks; the key/value cast; rel_shift.
#include "blocks/conformer/rel_pos_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "conformer_layer_fixture.h"
#include "log_capture.h"

namespace {

using auralis::ConformerBlockContext;

constexpr double kF32Tolerance = 1e-6;  // unfused attention, F32 throughout
constexpr double kF16Tolerance = 1e-3;  // F16 weights, or an F16 mask or F16 keys on the fused paths

// Host values of [D, T, B] split per sequence.
ref::Values sequence(const std::vector<float>& all, int64_t d, int64_t t, int64_t b) {
    // Sequences lie one after another with D running fastest, so sequence b is the contiguous
    // block of d * t values starting at b * d * t. The copy is in the form the reference takes,
    // which handles one sequence per call.
    return ref::Values(all.begin() + b * d * t, all.begin() + (b + 1) * d * t);
}

// Copies only the sizes of the layer. Band, window, mask, flash and key/value type keep their
// defaults until a test sets them, so each test states just the form it exercises.
ConformerBlockContext context_for(const LayerGeometry& g) {
    ConformerBlockContext c;
    c.d_model = int32_t(g.d_model);
    c.n_heads = int32_t(g.heads);
    c.conv_kernel = int32_t(g.kernel);
    return c;
}

// Returns the first node with this operation in graph order, or null if there is none. The graph
// must already have been expanded from the output, as an unexpanded graph has no nodes to search.
const ggml_tensor* find_node(ggml_cgraph* graph, ggml_op op) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        if (ggml_graph_node(graph, i)->op == op) return ggml_graph_node(graph, i);
    }
    return nullptr;
}

// Chosen per case: Chunked is handed over as a full T x T mask for each sequence, Padded as a
// single row for each sequence, and None sets no mask tensor at all.
enum class MaskKind { None, Chunked, Padded };

// One form of the full attention. A negative att_left or att_right means no band, and kv_type is
// passed on unchanged to the context. The tolerance belongs to the case because F16 weights and
// the fused path are compared less tightly than plain F32.
struct FullCase {
    const char* name;
    int64_t frames;
    int64_t batch;
    ggml_type weight_type;
    bool flash;
    int32_t att_left, att_right;
    MaskKind mask;
    int32_t kv_type;
    double tolerance;
};

class FullAttention : public ::testing::TestWithParam<FullCase> {};

// Chunked mask: a frame sees its own block of 3 frames and the one before,
// with finite random weights there and -inf elsewhere. Padded mask: the
// second sequence has its last two frames hidden.
std::vector<float> mask_values(MaskKind kind, int64_t t, int64_t batch) {
    // Zero adds nothing to a score, so for MaskKind::None the values stay neutral; the test then
    // gives them neither to the layer nor to the reference.
    std::vector<float> m(size_t(t * t * batch), 0.0f);
    // Finite values other than zero show that the mask is added to the scores and not merely read
    // as visible or hidden. The noise has one value per mask entry, so the same index serves both.
    const std::vector<float> noise = random_values(m.size(), 77, 1.0f);
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t i = 0; i < t; ++i) {
            for (int64_t j = 0; j < t; ++j) {
                const size_t k = size_t((b * t + i) * t + j);
                if (kind == MaskKind::Chunked) {
                    // With t = 10, query frame 4 is in block 1 and sees blocks 0 and 1, that is
                    // frames 0 to 5. Frame 9 is alone in the short block 3 and sees frames 6 to 9.
                    const int64_t bi = i / 3, bj = j / 3;
                    m[k] = (bj == bi || bj == bi - 1) ? noise[k] : -INFINITY;
                } else if (kind == MaskKind::Padded) {
                    // The condition does not depend on i, so all query rows of a sequence are
                    // equal; the test relies on this when it passes one row per sequence. It takes
                    // a batch of 2 to hide anything: with t = 8, frames 6 and 7 of the second
                    // sequence.
                    m[k] = (b == 1 && j >= t - 2) ? -INFINITY : 0.0f;
                }
            }
        }
    }
    return m;
}

// Builds the layer's graph for the whole batch, runs the reference sequence by sequence on the
// same weights, input and position table, and compares the largest absolute difference with the
// tolerance of the case.
TEST_P(FullAttention, MatchesReference) {
    const FullCase& tc = GetParam();
    GraphRunner runner;
    const LayerGeometry g;
    LayerOptions options;
    options.matrix_type = tc.weight_type;
    LayerFixture layer(runner, g, options);
    const int64_t d = g.d_model, t = tc.frames;
    // A chunked mask takes precedence over the band limits. The case chunked_mask_no_band sets
    // both limits to 1 on 10 frames, yet needs the full table of 19 positions and not a band of 3.
    const bool banded = tc.att_left >= 0 && tc.att_right >= 0 && tc.mask != MaskKind::Chunked;
    // A band needs one position for each distance it covers: limits 3 and 2 give 6 rows whatever
    // the input length, and 300 and 300 give 601 rows for only 100 frames. Without a band, 7
    // frames need 13 rows.
    const int64_t p_len = banded ? tc.att_left + tc.att_right + 1 : 2 * t - 1;
    // The table starts at the largest distance to the left, which is the left limit in a band and
    // t - 1 in the square form. It has to agree with p_len, or the rows would stand for other
    // distances than the attention reads.
    const int64_t first_distance = banded ? tc.att_left : t - 1;

    const std::vector<float> xs = random_values(size_t(d * t * tc.batch), 11);
    const std::vector<float> pos = distance_table(d, first_distance, p_len, 5);
    ConformerBlockContext c = context_for(g);
    c.flash = tc.flash;
    c.att_left = tc.att_left;
    c.att_right = tc.att_right;
    c.kv_type = tc.kv_type;
    const std::vector<float> mask = mask_values(tc.mask, t, tc.batch);
    if (tc.mask == MaskKind::Chunked) {
        // The mode is set together with the mask, since the band limits of a case may be set as
        // well and must then have no effect.
        c.att_mode = auralis::AttentionMode::kChunked;
        c.chunked_mask = runner.input(GGML_TYPE_F32, {t, t, 1, tc.batch}, mask);
    } else if (tc.mask == MaskKind::Padded) {
        // One row per sequence, repeated over the queries.
        std::vector<float> rows;
        // Takes query row 0 of each sequence, which stands for all of them in the padded mask. The
        // result holds t values per sequence, as the shape {t, 1, 1, batch} needs.
        for (int64_t b = 0; b < tc.batch; ++b)
            rows.insert(rows.end(), mask.begin() + b * t * t, mask.begin() + b * t * t + t);
        c.pad_mask = runner.input(GGML_TYPE_F32, {t, 1, 1, tc.batch}, rows);
    }
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, t, tc.batch}, xs);
    ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, p_len}, pos);
    ggml_tensor* out = auralis::rel_pos_mhsa(runner.ctx(), x, pe, layer.weights(), c);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->ne[0], d);
    ASSERT_EQ(out->ne[1], t);
    ASSERT_EQ(out->ne[2], tc.batch);
    const std::vector<float> got = runner.run_one(out);

    ref::Values expected;
    // The reference results are appended in batch order, which gives the same layout as the output
    // of the graph, so both can be compared value by value.
    for (int64_t b = 0; b < tc.batch; ++b) {
        ref::AttentionForm form;
        if (banded) {
            form.att_left = tc.att_left;
            form.att_right = tc.att_right;
        }
        if (tc.mask != MaskKind::None) {
            // Reads the full T x T mask with the index used by mask_values. For the padded cases
            // the layer got only one row, so agreement also shows that this row was applied to
            // every query.
            form.mask = [&, b](int64_t i, int64_t j) { return double(mask[size_t((b * t + i) * t + j)]); };
        }
        const ref::Values xb = sequence(xs, d, t, b);
        // The same sequence is passed as the source of the queries and of the keys and values,
        // which makes this self-attention. The rectangular test passes two different sources here.
        const ref::Values o = ref::rel_pos_attention(layer.attention(), d, g.heads, xb, xb, to_values(pos), form);
        expected.insert(expected.end(), o.begin(), o.end());
    }
    EXPECT_LT(max_abs_diff(got, expected), tc.tolerance);
}

// The fused cases use the looser tolerance even with F32 weights. The bands cover limits inside
// the input, limits far beyond it, a band with no right side (10 and 0, so 11 positions) and a
// lopsided one (2 and 150, so 153 positions). The name of each case becomes part of the test name
// and so must be unique.
INSTANTIATE_TEST_SUITE_P(
    Forms, FullAttention,
    ::testing::Values(
        FullCase{"square", 7, 1, GGML_TYPE_F32, false, -1, -1, MaskKind::None, 0, kF32Tolerance},
        FullCase{"square_batch_f16", 7, 2, GGML_TYPE_F16, false, -1, -1, MaskKind::None, 0, kF16Tolerance},
        FullCase{"square_flash_heads", 9, 2, GGML_TYPE_F32, true, -1, -1, MaskKind::None, 0, kF16Tolerance},
        FullCase{"square_flash_auto_f16", 9, 1, GGML_TYPE_F16, true, -1, -1, MaskKind::None, 43, kF16Tolerance},
        FullCase{"banded", 12, 2, GGML_TYPE_F32, false, 3, 2, MaskKind::None, 0, kF32Tolerance},
        FullCase{"banded_flash", 12, 1, GGML_TYPE_F32, true, 3, 2, MaskKind::None, 1, kF16Tolerance},
        FullCase{"band_wider_than_input", 100, 1, GGML_TYPE_F32, false, 300, 300, MaskKind::None, 0, kF32Tolerance},
        FullCase{"band_of_ten", 100, 1, GGML_TYPE_F32, false, 10, 0, MaskKind::None, 0, kF32Tolerance},
        FullCase{"band_narrow_left_wide_right", 100, 1, GGML_TYPE_F32, false, 2, 150, MaskKind::None, 0, kF32Tolerance},
        FullCase{"band_of_ten_flash", 100, 1, GGML_TYPE_F32, true, 10, 4, MaskKind::None, 0, kF16Tolerance},
        FullCase{"chunked_mask_no_band", 10, 2, GGML_TYPE_F32, false, 1, 1, MaskKind::Chunked, 0, kF32Tolerance},
        FullCase{"chunked_mask_flash", 10, 1, GGML_TYPE_F32, true, -1, -1, MaskKind::Chunked, 0, kF16Tolerance},
        FullCase{"pad_mask", 8, 2, GGML_TYPE_F32, false, -1, -1, MaskKind::Padded, 0, kF32Tolerance},
        FullCase{"pad_mask_flash", 8, 2, GGML_TYPE_F32, true, -1, -1, MaskKind::Padded, 0, kF16Tolerance}),
    [](const ::testing::TestParamInfo<FullCase>& param_info) { return std::string(param_info.param.name); });

// Queries are taken in chunks of `chunk` frames, and each chunk attends to `window` slots. The
// first slot lies left_pad frames before the first frame of the chunk.
struct WindowCase {
    const char* name;
    int64_t frames, batch, chunk, window, left_pad;
    bool flash;
    double tolerance;
};

class WindowedAttention : public ::testing::TestWithParam<WindowCase> {};

// Same comparison as for the full forms, but with the sequence cut into chunks that each have
// their own window of keys. The mask is therefore indexed by chunk, query within the chunk and
// window slot, not by pairs of frames.
TEST_P(WindowedAttention, MatchesReference) {
    const WindowCase& tc = GetParam();
    GraphRunner runner;
    const LayerGeometry g;
    LayerFixture layer(runner, g, LayerOptions{});
    const int64_t d = g.d_model, t = tc.frames, c = tc.chunk, w = tc.window;
    // The chunk count is rounded up, so a short last chunk still counts: 37 frames in chunks of 8
    // give 5. The position table covers each pairing of query and window slot: a chunk of 16 with
    // a window of 48 needs 63 rows.
    const int64_t n = (t + c - 1) / c, p_len = c + w - 1;

    // Window slots outside the sequence are hidden; the rest carry small weights.
    std::vector<float> mask(size_t(w * c * n * tc.batch));
    const std::vector<float> noise = random_values(mask.size(), 31, 0.5f);
    // Chunks of all sequences are numbered in one run, n per sequence, so s % n is the chunk
    // within its own sequence.
    for (int64_t s = 0; s < n * tc.batch; ++s) {
        for (int64_t i = 0; i < c; ++i) {
            for (int64_t k = 0; k < w; ++k) {
                // Slot k of the window as a frame of the sequence. With 37 frames, chunk 8, window
                // 20 and left_pad 6, chunk 0 starts at frame -6, so its first six slots are
                // hidden; chunk 4 starts at frame 26, so slots from 11 on, frame 37 and later, are
                // hidden.
                const int64_t frame = (s % n) * c - tc.left_pad + k;
                const size_t at = size_t((s * c + i) * w + k);
                mask[at] = (frame < 0 || frame >= t) ? -INFINITY : noise[at];
            }
        }
    }
    const std::vector<float> xs = random_values(size_t(d * t * tc.batch), 13);
    // Plain random rows are enough here, because the layer and the reference read the same table
    // and nothing depends on the rows encoding real distances.
    const std::vector<float> pos = random_values(size_t(d * p_len), 17);
    ConformerBlockContext ctx = context_for(g);
    ctx.flash = tc.flash;
    ctx.chunk_size = int32_t(c);
    ctx.chunk_window = int32_t(w);
    ctx.chunk_left = int32_t(tc.left_pad);
    // The last dimension joins chunks and batch, with the n chunks of sequence 0 first, then those
    // of sequence 1. This is the order in which the mask was filled.
    ctx.chunked_mask = runner.input(GGML_TYPE_F32, {w, c, 1, n * tc.batch}, mask);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, t, tc.batch}, xs);
    ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, p_len}, pos);
    ggml_tensor* out = auralis::rel_pos_mhsa(runner.ctx(), x, pe, layer.weights(), ctx);
    ASSERT_NE(out, nullptr);
    // When T is not a multiple of the chunk, the last chunk is partly padding. For 37 frames the 5
    // chunks hold 40 query slots, and the 3 extra ones must be gone from the output.
    ASSERT_EQ(out->ne[1], t);
    const std::vector<float> got = runner.run_one(out);

    ref::Values expected;
    for (int64_t b = 0; b < tc.batch; ++b) {
        ref::AttentionForm form;
        form.chunk = c;
        form.window = w;
        form.left_pad = tc.left_pad;
        form.window_mask = [&, b](int64_t chunk, int64_t i, int64_t k) {
            // Turns the chunk number within a sequence back into the joint number: with n = 5,
            // chunk 2 of the second sequence is number 7.
            return double(mask[size_t(((chunk + n * b) * c + i) * w + k)]);
        };
        const ref::Values xb = sequence(xs, d, t, b);
        const ref::Values o = ref::rel_pos_attention(layer.attention(), d, g.heads, xb, xb, to_values(pos), form);
        expected.insert(expected.end(), o.begin(), o.end());
    }
    EXPECT_LT(max_abs_diff(got, expected), tc.tolerance);
}

// A window of 48 around a chunk of 16 with left_pad 16 sees one chunk on either side. In
// more_windows_than_chunks the window of 6 starts 5 frames early, so it reaches only the first
// frame of its own chunk: chunk 1, frames 4 to 7, sees frames -1 to 4, and -1 is hidden.
INSTANTIATE_TEST_SUITE_P(
    Forms, WindowedAttention,
    ::testing::Values(WindowCase{"hundred_frames", 100, 1, 16, 48, 16, false, kF32Tolerance},
                      WindowCase{"hundred_frames_flash", 100, 1, 16, 48, 16, true, kF16Tolerance},
                      WindowCase{"batch_uneven", 37, 2, 8, 20, 6, false, kF32Tolerance},
                      WindowCase{"batch_uneven_flash", 37, 2, 8, 20, 6, true, kF16Tolerance},
                      WindowCase{"single_frame_chunks", 5, 1, 1, 3, 1, false, kF32Tolerance},
                      WindowCase{"more_windows_than_chunks", 20, 1, 4, 6, 5, false, kF32Tolerance}),
    [](const ::testing::TestParamInfo<WindowCase>& param_info) { return std::string(param_info.param.name); });

// Queries from a query input different from the keys' source, and from given
// keys and values with a single query frame; the fused switch is ignored.
TEST(RectangularAttention, MatchesReferenceAndStaysUnfused) {
    struct Case {
        int64_t t_q, t_kv;
        bool given_kv;
    };
    // The last case has as many queries as keys, so its table of 5 rows would fit the square form
    // too. It shows that given keys and values alone are enough to keep the attention unfused.
    for (const Case& tc : {Case{4, 12, false}, Case{1, 6, true}, Case{3, 3, true}}) {
        SCOPED_TRACE(testing::Message() << "T_q=" << tc.t_q << " T_kv=" << tc.t_kv << " given=" << tc.given_kv);
        GraphRunner runner;
        const LayerGeometry g;
        LayerFixture layer(runner, g, LayerOptions{});
        const int64_t d = g.d_model, p_len = tc.t_q + tc.t_kv - 1;
        const std::vector<float> kv_src = random_values(size_t(d * tc.t_kv), 3);
        const std::vector<float> q_src = random_values(size_t(d * tc.t_q), 4);
        const std::vector<float> pos = random_values(size_t(d * p_len), 5);
        ConformerBlockContext c = context_for(g);
        // Switched on deliberately: the graph must still contain no fused node, which is checked
        // after the run.
        c.flash = 1;
        // The input x changes its role. With given keys and values it supplies the queries and no
        // separate query input is passed; otherwise it is the source of keys and values, and the
        // queries come from q.
        ggml_tensor* x =
            runner.input(GGML_TYPE_F32, {d, tc.given_kv ? tc.t_q : tc.t_kv, 1}, tc.given_kv ? q_src : kv_src);
        ggml_tensor* q = tc.given_kv ? nullptr : runner.input(GGML_TYPE_F32, {d, tc.t_q, 1}, q_src);
        ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, p_len}, pos);
        const ref::AttentionValues w = layer.attention();
        // Given keys and values are expected already projected but not yet split into heads, so
        // the reference projection with the layer's own weights prepares them. The expected result
        // still starts from kv_src, so projecting them a second time would show as a difference.
        const ref::Values k = ref::linear(w.wk, ref::maybe(w.bk), to_values(kv_src), d, d);
        const ref::Values v = ref::linear(w.wv, ref::maybe(w.bv), to_values(kv_src), d, d);
        ggml_tensor* keys = tc.given_kv
                                ? runner.input(GGML_TYPE_F32, {d, tc.t_kv, 1}, std::vector<float>(k.begin(), k.end()))
                                : nullptr;
        ggml_tensor* values = tc.given_kv
                                  ? runner.input(GGML_TYPE_F32, {d, tc.t_kv, 1}, std::vector<float>(v.begin(), v.end()))
                                  : nullptr;
        ggml_tensor* out = auralis::rel_pos_mhsa(runner.ctx(), x, pe, layer.weights(), c, q, keys, values);
        ASSERT_NE(out, nullptr);
        const std::vector<float> got = runner.run_one(out);
        EXPECT_FALSE(runner.graph_has(GGML_OP_FLASH_ATTN_EXT));
        const ref::Values expected = ref::rel_pos_attention(w, d, g.heads, to_values(q_src), to_values(kv_src),
                                                            to_values(pos), ref::AttentionForm{});
        EXPECT_LT(max_abs_diff(got, expected), kF32Tolerance);
    }
}

// A position projection given in advance replaces linear_pos · pos_emb.
TEST(PositionProjection, GivenInAdvanceMatchesComputed) {
    GraphRunner runner;
    const LayerGeometry g;
    LayerFixture layer(runner, g, LayerOptions{});
    const int64_t d = g.d_model, t = 6, p_len = 2 * t - 1, hd = d / g.heads;
    const std::vector<float> xs = random_values(size_t(d * t), 8);
    const std::vector<float> pos = random_values(size_t(d * p_len), 9);
    // Projects the table without a bias, giving p_len rows of d values that still hold all heads
    // side by side.
    const ref::Values p = ref::linear(layer["attn.linear_pos.weight"], nullptr, to_values(pos), d, d);
    std::vector<float> laid_out(size_t(d * p_len));  // [hd, P_len, H, 1]
    for (int64_t h = 0; h < g.heads; ++h) {
        for (int64_t m = 0; m < p_len; ++m) {
            // Moves the head dimension outside the positions. For head 1, position 2, the source
            // starts at 2 * d + hd and, with p_len = 11, the target at 13 * hd.
            for (int64_t e = 0; e < hd; ++e)
                laid_out[size_t((h * p_len + m) * hd + e)] = float(p[size_t(m * d + h * hd + e)]);
        }
    }
    ConformerBlockContext c = context_for(g);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, t, 1}, xs);
    ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, p_len}, pos);
    // This graph has to be built before pos_proj is set on the shared context. Afterwards both
    // calls would use the given projection and the comparison would prove nothing.
    ggml_tensor* computed = auralis::rel_pos_mhsa(runner.ctx(), x, pe, layer.weights(), c);
    c.pos_proj = runner.input(GGML_TYPE_F32, {hd, p_len, g.heads, 1}, laid_out);
    // No position table is passed, which also shows that it is not needed once the projection is
    // given.
    ggml_tensor* given = auralis::rel_pos_mhsa(runner.ctx(), x, nullptr, layer.weights(), c);
    ASSERT_NE(computed, nullptr);
    ASSERT_NE(given, nullptr);
    const auto results = runner.run({computed, given});
    EXPECT_LT(max_abs_diff(results[0], results[1]), 1e-5);
}

// The cast of keys and values feeding the fused attention.
TEST(FusedAttention, KeyValueTypeFollowsSetting) {
    struct Case {
        int32_t kv_type;
        ggml_type weight_type;
        ggml_type expected;
    };
    // Setting 43 keeps the type of the weights, 1 asks for F16 and 0 for F32. The last two cases
    // pair the setting with weights of the other type, so following the weights by mistake would
    // fail.
    for (const Case& tc : {Case{43, GGML_TYPE_F16, GGML_TYPE_F16}, Case{43, GGML_TYPE_F32, GGML_TYPE_F32},
                           Case{1, GGML_TYPE_F32, GGML_TYPE_F16}, Case{0, GGML_TYPE_F16, GGML_TYPE_F32}}) {
        SCOPED_TRACE(testing::Message() << "kv_type=" << tc.kv_type << " weight=" << ggml_type_name(tc.weight_type));
        GraphRunner runner;
        const LayerGeometry g;
        LayerOptions options;
        options.matrix_type = tc.weight_type;
        LayerFixture layer(runner, g, options);
        ConformerBlockContext c = context_for(g);
        c.flash = 1;
        c.kv_type = tc.kv_type;
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {g.d_model, 5, 1}, random_values(size_t(g.d_model * 5), 1));
        ggml_tensor* pe = runner.input(GGML_TYPE_F32, {g.d_model, 9}, random_values(size_t(g.d_model * 9), 2));
        ggml_tensor* out = auralis::rel_pos_mhsa(runner.ctx(), x, pe, layer.weights(), c);
        ASSERT_NE(out, nullptr);
        // The types are fixed when the graph is built, so it is expanded for the search but not
        // computed.
        ggml_build_forward_expand(runner.graph(), out);
        const ggml_tensor* fused = find_node(runner.graph(), GGML_OP_FLASH_ATTN_EXT);
        ASSERT_NE(fused, nullptr);
        // In ggml's fused attention node, source 0 holds the queries, source 1 the keys and source
        // 2 the values.
        EXPECT_EQ(fused->src[1]->type, tc.expected);
        EXPECT_EQ(fused->src[2]->type, tc.expected);
    }
}

// Every geometry error ends with no tensor and a message, never an abort.
TEST(AttentionGeometry, MismatchesFailWithMessage) {
    // Each case starts from a valid context and lets `change` spoil it. With query_input set, a
    // query of 3 frames is added, so T_q is 3 and T_kv is t. The message is matched as a part of
    // the output, so it may be cut short.
    struct Case {
        const char* name;
        std::function<void(ConformerBlockContext&, auralis::ConformerLayerWeights&, GraphRunner&)> change;
        int64_t t, p_len;
        bool query_input;
        const char* message;
    };
    const LayerGeometry g;
    const int64_t d = g.d_model;
    // A valid windowed setup for 8 frames: chunks of 4 give N = 2, the mask holds 6 * 4 * 2 = 48
    // zeros, and the matching table length is 4 + 6 - 1 = 9. The cases below depart from it.
    auto windowed = [](ConformerBlockContext& c, auralis::ConformerLayerWeights&, GraphRunner& r) {
        c.chunk_size = 4;
        c.chunk_window = 6;
        c.chunk_left = 1;
        c.chunked_mask = r.input(GGML_TYPE_F32, {6, 4, 1, 2}, std::vector<float>(48, 0.0f));
    };
    // Where possible a case breaks one rule and keeps the others. The length 10 of
    // windowed_query_input is right for a plain rectangular form (3 + 8 - 1), so what is refused
    // is the query input together with windows. Likewise the lengths of the two banded cases would
    // be right without a band.
    const Case cases[] = {
        {"rectangular_length", [](auto&, auto&, auto&) {}, 5, 6, true,
         "rectangular pos_emb length 6 != T_q + T_kv - 1 = 7"},
        {"square_length", [](auto&, auto&, auto&) {}, 5, 7, false, "pos_emb length 7 != 2 * T - 1 = 9"},
        {"windowed_query_input", windowed, 8, 10, true,
         "invalid windowed attention geometry (T=8 B=1 C=4 W=6 N=2 pos=10)"},
        {"windowed_length", windowed, 8, 8, false, "invalid windowed attention geometry (T=8 B=1 C=4 W=6 N=2 pos=8)"},
        {"windowed_mask_missing",
         [&](auto& c, auto& w, auto& r) {
             windowed(c, w, r);
             c.chunked_mask = nullptr;
         },
         8, 9, false, "invalid windowed attention geometry"},
        {"windowed_too_few_windows",
         [&](auto& c, auto& w, auto& r) {
             // The table length 12 = 4 + 9 - 1 and the rebuilt mask both fit a window of 9, so the
             // geometry check passes. The failure comes later, when a window of 9 with no left
             // padding is cut from only 8 frames.
             windowed(c, w, r);
             c.chunk_left = 0;
             c.chunk_window = 9;
             c.chunked_mask = r.input(GGML_TYPE_F32, {9, 4, 1, 2}, std::vector<float>(72, 0.0f));
         },
         8, 12, false, "im2col produced too few chunk windows"},
        {"banded_length",
         [](auto& c, auto&, auto&) {
             c.att_left = 2;
             c.att_right = 2;
         },
         5, 9, false, "banded attention needs square scores and pos_emb length 5"},
        {"banded_rectangular",
         [](auto& c, auto&, auto&) {
             c.att_left = 2;
             c.att_right = 2;
         },
         5, 7, true, "banded attention needs square scores"},
        {"heads_do_not_divide", [](auto& c, auto&, auto&) { c.n_heads = 3; }, 5, 9, false,
         "is not a multiple of n_heads"},
        {"kv_type_unknown",
         [](auto& c, auto&, auto&) {
             c.flash = 1;
             c.kv_type = 99;
         },
         5, 9, false, "kv_type 99 is not a key/value type"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        GraphRunner runner;
        LayerFixture layer(runner, g, LayerOptions{});
        ConformerBlockContext c = context_for(g);
        // Runs before the call and on a layer made for this case alone, so a change to the context
        // or the weights cannot reach the next case.
        tc.change(c, layer.weights(), runner);
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, tc.t, 1}, random_values(size_t(d * tc.t), 1));
        ggml_tensor* q =
            tc.query_input ? runner.input(GGML_TYPE_F32, {d, 3, 1}, random_values(size_t(d * 3), 2)) : nullptr;
        ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, tc.p_len}, random_values(size_t(d * tc.p_len), 3));
        // Only the call itself is captured, so the text searched below comes from this case. The
        // capture must be ended before the next round begins another.
        testing::internal::CaptureStderr();
        ggml_tensor* out = auralis::rel_pos_mhsa(runner.ctx(), x, pe, layer.weights(), c, q);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, nullptr);
        EXPECT_NE(said.find(tc.message), std::string::npos) << said;
    }
}

// A weight of the wrong shape is reported with its name.
TEST(AttentionGeometry, WrongShapedWeightIsNamed) {
    GraphRunner runner;
    const LayerGeometry g;
    LayerFixture layer(runner, g, LayerOptions{});
    // One column too many, under the name the message must contain. The table length 7 is right
    // for 4 frames, which leaves the weight as the only error.
    layer.weights().linear_k_weight =
        runner.input(GGML_TYPE_F32, {g.d_model, g.d_model + 1}, random_values(size_t(g.d_model * (g.d_model + 1)), 1),
                     "enc.blocks.0.attn.linear_k.weight");
    ConformerBlockContext c = context_for(g);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {g.d_model, 4, 1}, random_values(size_t(g.d_model * 4), 1));
    ggml_tensor* pe = runner.input(GGML_TYPE_F32, {g.d_model, 7}, random_values(size_t(g.d_model * 7), 1));
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::rel_pos_mhsa(runner.ctx(), x, pe, layer.weights(), c), nullptr);
    EXPECT_TRUE(log.has(auralis::kLogError, "enc.blocks.0.attn.linear_k.weight"));
}

TEST(RelShift, ShiftsRowsAsDocumented) {
    GraphRunner runner;
    // s[r][k] = 10 r + k + 1 for two rows of three.
    ggml_tensor* s = runner.input(GGML_TYPE_F32, {3, 2, 1, 1}, {1, 2, 3, 11, 12, 13});
    // The expected result can be traced by putting a zero before each row, giving 0 1 2 3 0 11 12
    // 13, and dropping the first two values, one per row. Row 0 moves left by one and row 1 stays.
    // For two frames only the first two columns count, so the zero in the third is never a real
    // score.
    ggml_tensor* out = auralis::rel_shift(runner.ctx(), s);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(runner.run_one(out), (std::vector<float>{2, 3, 0, 11, 12, 13}));
}

}  // namespace
