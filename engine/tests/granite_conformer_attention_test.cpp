// The block-local relative-position attention of the Granite conformer
// against a double-precision loop of its math, per block and query: clips
// that fill their last block or not, a context of one frame, absent biases,
// two clips of different lengths side by side, the row table against the
// row list, half-precision weights; the host fillers of its inputs; and the
// refusals of inputs that do not fit.
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "attention_reference.h"
#include "blocks/granite_conformer/granite_attention_inputs.h"
#include "blocks/granite_conformer/shaw_block_attention.h"
#include "granite_conformer_fixture.h"
#include "refusal_check.h"

namespace {

using auralis::granite_conformer::ShawBlockInputs;
using granite_fixture::graph_input;

// One attention setup. The trailing defaults describe the plain case, so a row names only what it
// changes.
struct Case {
    const char* name;
    int64_t context;
    int64_t frames;
    std::vector<int64_t> lengths;  // one per clip; empty: one clip of all frames
    bool biases = true;
    bool row_table = false;
    ggml_type type = GGML_TYPE_F32;
    // Upper bound on the relative RMS error against the reference; the half-precision row raises
    // it to 2e-2.
    double tolerance = 1e-4;
};

// The host key mask: per clip the filler's last-block mask, or one row of
// −1e30 past each clip's length for a batch.
std::vector<float> key_mask(const Case& c, int64_t blocks) {
    if (c.lengths.size() > 1) return granite_fixture::clip_masks(c.context, c.frames, c.lengths);
    // The mask is added to the scores, so 0 leaves a key open. Blocks before the last are full and
    // need no masking; with a single block this part is empty.
    std::vector<float> mask(size_t(c.context * c.context * (blocks - 1)), 0.0f);
    // The second argument is the count of real frames in the last block: 9 frames with a context
    // of 4 make 3 blocks, and 9 - 4 * 2 = 1 key is real.
    const std::vector<float> last =
        auralis::granite_last_block_mask(int32_t(c.context), int32_t(c.frames - c.context * (blocks - 1)));
    mask.insert(mask.end(), last.begin(), last.end());
    return mask;
}

// Builds the row of each query and key pair, with the key running fastest. For a context of 4 and
// max_pos 8 the first query gets 8, 7, 6, 5 and the last gets 11, 10, 9, 8. The row list holds the
// same rows once per distance, 11 down to 5, so both forms must lead to the same attention.
std::vector<int32_t> row_table(int64_t context, int64_t max_pos) {
    std::vector<int32_t> rows;
    for (int64_t query = 0; query < context; ++query) {
        for (int64_t key = 0; key < context; ++key) rows.push_back(int32_t(max_pos + query - key));
    }
    return rows;
}

// Builds the attention graph over the padded batch, runs it, and compares each clip's real frames
// with the reference loop run on that clip alone.
void check_case(const Case& c) {
    SCOPED_TRACE(c.name);
    granite_ref::Geometry g;
    g.context = c.context;
    const std::vector<int64_t> lengths = c.lengths.empty() ? std::vector<int64_t>{c.frames} : c.lengths;
    const int64_t batch = int64_t(lengths.size()), h = g.hidden;
    // Rounds up to whole blocks: 10 frames with a context of 4 give 3 blocks and 2 padded frames.
    const int64_t blocks = (c.frames + c.context - 1) / c.context, pad = blocks * c.context - c.frames;
    GraphRunner runner;
    granite_fixture::BlockOptions o;
    o.matrix_type = c.type;
    o.attention_biases = c.biases;
    const granite_fixture::RandomBlock block = granite_fixture::random_block(runner, g, o);
    // Frames past a shorter clip's end hold random values too, not zeros, so padding that leaks
    // into the real frames changes the result.
    const std::vector<float> x = random_values(size_t(h * c.frames * batch), 7);
    ggml_tensor* input = runner.input(GGML_TYPE_F32, {h, c.frames, batch}, x);
    ggml_context* ctx = runner.ctx();
    ShawBlockInputs in;
    // Blocks of all clips share the last dimension, one clip's blocks after the other's.
    in.mask = graph_input(ctx, GGML_TYPE_F32, c.context, c.context, blocks * batch);
    // Left null when the frames already fill their blocks, as a tensor with no frames would have
    // nothing to hold.
    if (pad > 0) in.zero_pad = graph_input(ctx, GGML_TYPE_F32, h, pad, batch);
    const std::vector<int32_t> rows = c.row_table ? row_table(c.context, g.max_pos)
                                                  : auralis::granite_pos_rows(int32_t(c.context), int32_t(g.max_pos));
    // Binds to the one field this case uses, so the graph gets either the table or the list and
    // the code below can fill it without asking which.
    ggml_tensor*& row_input = c.row_table ? in.row_table : in.row_list;
    row_input = graph_input(ctx, GGML_TYPE_I32, int64_t(rows.size()), 1, 1);
    ggml_tensor* out =
        auralis::granite_conformer::shaw_block_attn(ctx, input, in, granite_attention_weights(block.weights),
                                                    {int32_t(g.heads), int32_t(g.head_dim), int32_t(c.context), 1e-5f});
    ASSERT_NE(out, nullptr);
    // x was given to the runner with its data, but the tensors from graph_input have none yet;
    // they are filled in this callback, before the graph's output is read.
    const std::vector<float> got = runner.run_one(out, [&] {
        const std::vector<float> mask = key_mask(c, blocks);
        ggml_backend_tensor_set(in.mask, mask.data(), 0, ggml_nbytes(in.mask));
        ggml_backend_tensor_set(row_input, rows.data(), 0, ggml_nbytes(row_input));
        if (in.zero_pad != nullptr) {
            // The padding must be written as zeros, since a newly allocated tensor's contents are
            // not defined.
            const std::vector<float> zeros(size_t(ggml_nelements(in.zero_pad)), 0.0f);
            ggml_backend_tensor_set(in.zero_pad, zeros.data(), 0, ggml_nbytes(in.zero_pad));
        }
    });
    ASSERT_EQ(got.size(), x.size());
    for (int64_t b = 0; b < batch; ++b) {
        // Cut to the clip's own length, so the reference never sees the padded frames. The output
        // is cut the same way, and what it holds past that length is not checked.
        const std::vector<float> clip = granite_fixture::clip_frames(x, h, c.frames, b, lengths[size_t(b)]);
        const granite_ref::Values want =
            granite_ref::shaw_attention(block.values, g, granite_ref::Values(clip.begin(), clip.end()));
        const std::vector<float> have = granite_fixture::clip_frames(got, h, c.frames, b, lengths[size_t(b)]);
        EXPECT_LT(ref::relative_rms(have, want), c.tolerance) << "clip " << b;
    }
}

TEST(GraniteShawAttention, MatchesTheLoopPerBlockAndQuery) {
    // In the two-clip rows the shorter clip ends before the last block: 6 of 10 frames reach only
    // the second of 3 blocks, 2 of 7 only the first of 2. Such a block has no real key. The finite
    // −1e30 matters there, because a softmax over nothing but -inf gives NaN.
    const Case cases[] = {
        {"frames a multiple of the context", 4, 8, {}},
        {"fewer frames than the context", 4, 3, {}},
        {"one real key in the last block", 4, 9, {}},
        {"context of one frame", 1, 5, {}},
        {"no attention biases", 4, 6, {}, false},
        {"two clips of different lengths", 4, 10, {10, 6}},
        {"row table", 4, 9, {}, true, true},
        {"row table, two clips", 4, 7, {7, 2}, true, true},
        {"half-precision weights", 4, 9, {}, true, false, GGML_TYPE_F16, 2e-2},
    };
    for (const Case& c : cases) check_case(c);
}

TEST(GraniteAttentionInputs, HostFillersFollowTheDistances) {
    // A context of one frame has only distance 0, which sits at row max_pos.
    EXPECT_EQ(auralis::granite_pos_rows(1, 8), std::vector<int32_t>{8});
    // Runs from the largest distance to the smallest: 8 + 3 = 11 down to 8 - 3 = 5, so 2 * 4 - 1 =
    // 7 rows.
    EXPECT_EQ(auralis::granite_pos_rows(4, 8), (std::vector<int32_t>{11, 10, 9, 8, 7, 6, 5}));
    const float inf = std::numeric_limits<float>::infinity();
    // One line of three keys per query. The lines are equal, since a key is open or shut for all
    // queries of the block alike.
    EXPECT_EQ(auralis::granite_last_block_mask(3, 1),
              (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
    EXPECT_EQ(auralis::granite_last_block_mask(3, 2), (std::vector<float>{0, 0, -inf, 0, 0, -inf, 0, 0, -inf}));
    // Nothing is masked for 0, for a full block of 3, or for a count beyond the context.
    for (int32_t valid : {0, 3, 5}) {
        EXPECT_EQ(auralis::granite_last_block_mask(3, valid), std::vector<float>(9, 0.0f)) << valid;
    }
}

// Each row spoils one input of an attention over 6 frames of one clip
// (context 4: two blocks, two padded frames).
TEST(GraniteShawAttention, RefusesInputsThatDoNotFit) {
    struct Spoil {
        const char* name;
        // Receives the inputs by reference, so it can replace a tensor or clear a field in place.
        std::function<void(ggml_context*, ShawBlockInputs&, auralis::GraniteAttentionWeights&, ggml_tensor*&)> spoil;
        // A piece of the expected message, which ties the refusal to the spoilt input and not to
        // some other check.
        const char* message;
    };
    const Spoil rows[] = {
        {"no zero pad", [](ggml_context*, ShawBlockInputs& in, auto&, ggml_tensor*&) { in.zero_pad = nullptr; },
         "zero_pad is null but T_pad > T_enc"},
        {"mask of one block",
         [](ggml_context* ctx, ShawBlockInputs& in, auto&, ggml_tensor*&) {
             // One block where 6 frames with a context of 4 need two.
             in.mask = graph_input(ctx, GGML_TYPE_F32, 4, 4, 1);
         },
         "mask"},
        {"no row list or table",
         [](ggml_context*, ShawBlockInputs& in, auto&, ggml_tensor*&) { in.row_list = nullptr; }, "row table"},
        {"float row list",
         [](ggml_context* ctx, ShawBlockInputs& in, auto&, ggml_tensor*&) {
             // Keeps the right length of 7, so only the type can be the reason for the refusal.
             in.row_list = graph_input(ctx, GGML_TYPE_F32, 7, 1, 1);
         },
         "must be I32"},
        {"kv of one width",
         [](ggml_context*, ShawBlockInputs&, auralis::GraniteAttentionWeights& w, ggml_tensor*&) {
             w.kv_weight = w.q_weight;
         },
         "kv"},
        {"input of four extents",
         [](ggml_context* ctx, ShawBlockInputs&, auto&, ggml_tensor*& x) {
             // Same hidden size and frame count, but the 2 sits in the fourth extent, where a
             // three-dimensional input has 1.
             x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 6, 1, 2);
         },
         "input [H, T, B]"},
    };
    for (const Spoil& row : rows) {
        SCOPED_TRACE(row.name);
        granite_ref::Geometry g;
        // Runner, weights and inputs are made anew for each row, so one spoilt input cannot carry
        // over into the next.
        GraphRunner runner;
        const granite_fixture::RandomBlock block = granite_fixture::random_block(runner, g);
        ggml_context* ctx = runner.ctx();
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {16, 6, 1}, random_values(96, 3));
        ShawBlockInputs in;
        // Valid inputs for the 6 frames: two 4 by 4 block masks, 2 * 4 - 6 = 2 padded frames, and
        // 2 * 4 - 1 = 7 rows.
        in.mask = graph_input(ctx, GGML_TYPE_F32, 4, 4, 2);
        in.zero_pad = graph_input(ctx, GGML_TYPE_F32, 16, 2, 1);
        in.row_list = graph_input(ctx, GGML_TYPE_I32, 7, 1, 1);
        auralis::GraniteAttentionWeights w = granite_attention_weights(block.weights);
        // Captures by reference, so a build after the spoil sees the changed x, in and w. 2 heads
        // of 8 make up the hidden size of 16.
        auto build = [&] { return auralis::granite_conformer::shaw_block_attn(ctx, x, in, w, {2, 8, 4, 1e-5f}); };
        expect_one_refusal(
            build, [&] { row.spoil(ctx, in, w, x); }, row.message);
    }
}

}  // namespace
