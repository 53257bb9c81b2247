// The conformer layer against the double-precision reference: weight types,
// convolution forms, fused attention, padded batches, streaming caches, the
// conv module's padding and cache, the stage taps, the convolution switches,
// and weights of the wrong shape failing without ending the process.
#include "blocks/conformer/conformer_block.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "blocks/conformer/conv_module.h"
#include "blocks/conformer/conv_switches.h"
#include "conformer_layer_fixture.h"
#include "log_capture.h"

namespace {

using auralis::ConformerBlockContext;

// Both bounds apply to the largest absolute difference between any output value and the
// double-precision reference. The F32 bound also serves the streaming test and the conv module
// test, so loosening it weakens those too.
constexpr double kF32Tolerance = 1e-5;  // a whole layer in F32
constexpr double kF16Tolerance = 3e-3;  // F16 weights, F16 im2col buffers or the fused attention's F16 mask

// Copies just the three sizes the block can't infer from a test's intent and leaves every other
// setting at its default. Each test then sets the switches, caches and masks it is about on the
// returned value.
ConformerBlockContext context_for(const LayerGeometry& g) {
    ConformerBlockContext c;
    c.d_model = int32_t(g.d_model);
    c.n_heads = int32_t(g.heads);
    c.conv_kernel = int32_t(g.kernel);
    return c;
}

// Cuts sequence b out of a packed [d, t, batch] tensor, whose first extent varies fastest and
// whose sequences follow one another. With t = 9 and b = 1 it takes the values from 9 * d up to 18
// * d. The caller must make sure that the range exists.
ref::Values sequence(const std::vector<float>& all, int64_t d, int64_t t, int64_t b) {
    return ref::Values(all.begin() + b * d * t, all.begin() + (b + 1) * d * t);
}

// The reference layer of one offline sequence with square attention and
// symmetric conv padding.
ref::Values offline_layer(const LayerFixture& layer, const ref::Values& x, const ref::Values& pos) {
    const LayerGeometry& g = layer.geometry();
    // An odd kernel with (kernel - 1) / 2 frames of padding on each side keeps the frame count:
    // kernel 5 gets 2 and 2. An even kernel would lose a frame here.
    const int64_t half = (g.kernel - 1) / 2;
    return layer.layer(
        x,
        [&](const ref::Values& a) {
            // The same frames serve as queries and as context, which makes the attention square,
            // and the empty argument leaves out a mask. The streaming test can't use this helper
            // because its context is longer than its queries.
            return ref::rel_pos_attention(layer.attention(), g.d_model, g.heads, a, a, pos, {});
        },
        [&](const ref::Values& n) { return ref::conv_module(layer.conv(), n, g.d_model, g.kernel, half, half); });
}

// A scoped environment variable.
class ScopedEnv {
public:
    // Sets the variable for the life of the object, or removes it when value is null, so a test
    // case can ask for "not set" whatever the calling shell exported. The environment belongs to
    // the whole process, so these objects must not be used while another thread reads it. The name
    // is kept as a pointer and must outlive the object; the callers here pass literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string, because the pointer from getenv may stop being
        // valid once setenv or unsetenv changes the variable.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // An empty optional means that the variable did not exist, which differs from one that
        // existed with an empty value: the first is removed again, the second is set back to the
        // empty string.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the old value a second time, possibly after a later object has set the
    // variable anew.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The cases fill this struct by position, and five bools stand in a row, so a field added or moved
// in the middle would shift values without a compile error. The name is a bare pointer and needs
// storage that lasts as long as the registered tests.
struct LayerCase {
    const char* name;
    ggml_type matrix_type, kernel_type;
    bool biases, layer_norm_conv, flash, direct_pointwise, direct_depthwise;
    int64_t batch;
    double tolerance;
};

class ConformerLayer : public ::testing::TestWithParam<LayerCase> {};

// Builds one layer from the case's options, runs the block once over the whole batch and compares
// it with the reference, which takes one sequence at a time.
TEST_P(ConformerLayer, MatchesReference) {
    const LayerCase& tc = GetParam();
    GraphRunner runner;
    const LayerGeometry g;
    LayerOptions options;
    options.matrix_type = tc.matrix_type;
    options.kernel_type = tc.kernel_type;
    options.biases = tc.biases;
    options.layer_norm_conv = tc.layer_norm_conv;
    LayerFixture layer(runner, g, options);
    const int64_t d = g.d_model, t = 9;
    const std::vector<float> xs = random_values(size_t(d * t * tc.batch), 21);
    // Square attention over t frames sees 2 * t - 1 relative distances: 9 frames give 17, from 8
    // to -8.
    const std::vector<float> pos = distance_table(d, t - 1, 2 * t - 1, 3);
    ConformerBlockContext c = context_for(g);
    c.flash = tc.flash;
    c.kv_type = auralis::kKvTypeAutomatic;
    // The normalisation named in the context has to agree with options.layer_norm_conv above,
    // since that option decided which weights the fixture made.
    c.conv_norm = tc.layer_norm_conv ? auralis::ConvNorm::kLayerNorm : auralis::ConvNorm::kBatchNorm;
    c.flags.direct_pointwise = tc.direct_pointwise;
    c.flags.direct_depthwise = tc.direct_depthwise;
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, t, tc.batch}, xs);
    ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, 2 * t - 1}, pos);
    ggml_tensor* out = auralis::conformer_block(runner.ctx(), x, pe, layer.weights(), c);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = runner.run_one(out);
    ref::Values expected;
    // The reference knows nothing of batches, so its results are appended in batch order to match
    // the block's packed output. A block that let one sequence influence another would differ from
    // it here.
    for (int64_t b = 0; b < tc.batch; ++b) {
        const ref::Values o = offline_layer(layer, sequence(xs, d, t, b), to_values(pos));
        expected.insert(expected.end(), o.begin(), o.end());
    }
    EXPECT_LT(max_abs_diff(got, expected), tc.tolerance);
}

// Every combination of the conv module's switches gives the reference result,
// for one sequence and for two, with F32 and F16 kernels.
std::vector<LayerCase> layer_cases() {
    // After the two types the positions are biases, layer_norm_conv, flash, direct_pointwise,
    // direct_depthwise, batch and tolerance. The "flash" case has F32 weights and still takes the
    // F16 tolerance, because the fused attention's mask is F16.
    std::vector<LayerCase> cases = {
        {"f32", GGML_TYPE_F32, GGML_TYPE_F32, true, false, false, true, true, 1, kF32Tolerance},
        {"f16_weights", GGML_TYPE_F16, GGML_TYPE_F16, true, false, false, true, true, 1, kF16Tolerance},
        {"layer_norm_conv", GGML_TYPE_F32, GGML_TYPE_F32, true, true, false, true, true, 1, kF32Tolerance},
        {"no_biases", GGML_TYPE_F32, GGML_TYPE_F32, false, false, false, true, true, 1, kF32Tolerance},
        {"flash", GGML_TYPE_F32, GGML_TYPE_F32, true, false, true, true, true, 2, kF16Tolerance},
        {"flash_f16", GGML_TYPE_F16, GGML_TYPE_F16, true, false, true, true, true, 1, kF16Tolerance},
    };
    // Indexed by [batch][f16][pw][dw]. The names are static literals because LayerCase keeps only
    // a pointer: a string put together in the loop would be gone by the time the tests are named
    // and run. They must also be unique and hold only letters, digits and underscores to be valid
    // test names.
    static const char* const names[2][2][2][2] = {
        {{{"conv_b1_f32_pw0_dw0", "conv_b1_f32_pw0_dw1"}, {"conv_b1_f32_pw1_dw0", "conv_b1_f32_pw1_dw1"}},
         {{"conv_b1_f16_pw0_dw0", "conv_b1_f16_pw0_dw1"}, {"conv_b1_f16_pw1_dw0", "conv_b1_f16_pw1_dw1"}}},
        {{{"conv_b2_f32_pw0_dw0", "conv_b2_f32_pw0_dw1"}, {"conv_b2_f32_pw1_dw0", "conv_b2_f32_pw1_dw1"}},
         {{"conv_b2_f16_pw0_dw0", "conv_b2_f16_pw0_dw1"}, {"conv_b2_f16_pw1_dw0", "conv_b2_f16_pw1_dw1"}}}};
    // The four loops add 2 * 2 * 2 * 2 = 16 cases to the 6 above. The batch index is one less than
    // the number of sequences, so names[1][0][1][0], "conv_b2_f32_pw1_dw0", runs two sequences.
    // Only the kernel type changes with f16; the matrices stay F32, which ties a failure to the
    // convolutions.
    for (int batch = 0; batch < 2; ++batch) {
        for (int f16 = 0; f16 < 2; ++f16) {
            for (int pw = 0; pw < 2; ++pw) {
                for (int dw = 0; dw < 2; ++dw) {
                    cases.push_back({names[batch][f16][pw][dw], GGML_TYPE_F32, f16 ? GGML_TYPE_F16 : GGML_TYPE_F32,
                                     true, false, false, pw != 0, dw != 0, batch + 1,
                                     f16 ? kF16Tolerance : kF32Tolerance});
                }
            }
        }
    }
    return cases;
}

// The suffix of each test comes from the case's name, so a single form can be picked with a filter
// instead of by its index.
INSTANTIATE_TEST_SUITE_P(Forms, ConformerLayer, ::testing::ValuesIn(layer_cases()),
                         [](const ::testing::TestParamInfo<LayerCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A second clip shorter than the first, padded with noise and hidden by the
// attention and conv masks, gives the same frames as the clip run alone.
TEST(ConformerLayerBatch, PaddedBatchMatchesSingleClips) {
    const LayerGeometry g;
    const int64_t d = g.d_model, t = 10, short_len = 7;
    const std::vector<float> clip0 = random_values(size_t(d * t), 41);
    // Noise rather than zeros fills the padding, so that a padded frame leaking through either
    // mask changes the visible frames and shows up in the comparison.
    std::vector<float> clip1 = random_values(size_t(d * t), 42, 3.0f);  // frames >= 7 are noise
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "unfused");
        std::vector<float> single[2];
        std::vector<float> batched;
        {
            GraphRunner runner;
            // The batched run and each single run build their own runner and their own layer from
            // the same geometry and options. The comparison rests on the fixture giving equal
            // weights each time.
            LayerFixture layer(runner, g, LayerOptions{});
            ConformerBlockContext c = context_for(g);
            c.flash = flash;
            // The two masks work differently. The attention mask is added to the scores before the
            // softmax, so 0 keeps a frame and minus infinity gives it no weight. The convolution
            // mask is multiplied in, so 1 keeps a frame and 0 clears it.
            std::vector<float> pad(size_t(t * 2), 0.0f), time_mask(size_t(t * 2), 1.0f);
            for (int64_t j = short_len; j < t; ++j) {
                // Only the second clip's row is changed. With t = 10 and short_len = 7 the indices
                // are 17, 18 and 19 of 20; the first clip's ten entries stay open.
                pad[size_t(t + j)] = -INFINITY;
                time_mask[size_t(t + j)] = 0.0f;
            }
            // The extents of one let the mask broadcast: one row per clip serves every head and
            // every query frame.
            c.pad_mask = runner.input(GGML_TYPE_F32, {t, 1, 1, 2}, pad);
            c.conv_pad_mask = runner.input(GGML_TYPE_F32, {t, 1, 2}, time_mask);
            std::vector<float> both = clip0;
            both.insert(both.end(), clip1.begin(), clip1.end());
            ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, t, 2}, both);
            ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, 2 * t - 1}, distance_table(d, t - 1, 2 * t - 1, 9));
            ggml_tensor* out = auralis::conformer_block(runner.ctx(), x, pe, layer.weights(), c);
            ASSERT_NE(out, nullptr);
            batched = runner.run_one(out);
        }
        for (int clip = 0; clip < 2; ++clip) {
            const int64_t len = clip == 0 ? t : short_len;
            GraphRunner runner;
            LayerFixture layer(runner, g, LayerOptions{});
            ConformerBlockContext c = context_for(g);
            c.flash = flash;
            const std::vector<float>& source = clip == 0 ? clip0 : clip1;
            ggml_tensor* x =
                runner.input(GGML_TYPE_F32, {d, len, 1}, std::vector<float>(source.begin(), source.begin() + d * len));
            // The table is sized for the clip's own length: 13 rows for 7 frames, against 19 in
            // the batch. The results can agree only if a given distance has the same encoding in
            // both tables, so the last argument must stay the same as in the batched run.
            ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, 2 * len - 1}, distance_table(d, len - 1, 2 * len - 1, 9));
            ggml_tensor* out = auralis::conformer_block(runner.ctx(), x, pe, layer.weights(), c);
            ASSERT_NE(out, nullptr);
            single[clip] = runner.run_one(out);
        }
        const std::vector<float> first(batched.begin(), batched.begin() + d * t);
        // Takes frames 10 to 16 of the 20 in the batch. The output of the three padded frames
        // after them carries no meaning and is not compared.
        const std::vector<float> second(batched.begin() + d * t, batched.begin() + d * (t + short_len));
        // Both sides come from the block itself, so this shows that batching changes nothing;
        // agreement with the reference is tested elsewhere.
        EXPECT_LT(max_abs_diff(first, single[0]), 1e-4);
        EXPECT_LT(max_abs_diff(second, single[1]), 1e-4);
    }
}

// Streaming: cached attention inputs, or cached keys and values, in front of
// the new frames; the caches' updates are part of the same graph.
TEST(ConformerLayerStreaming, CachesFeedAttentionAndAreUpdated) {
    struct Case {
        const char* name;
        int64_t cached, fresh;
        bool key_value_caches;
    };
    const LayerGeometry g;
    const int64_t d = g.d_model, half = (g.kernel - 1) / 2;
    // The three cases differ in what survives in the cache. With 70 + 16 the update keeps 54 old
    // frames and adds 16; with 70 + 100 the new frames alone overfill the cache and no old frame
    // remains; with 20 + 6 projected keys and values are cached in place of inputs.
    for (const Case& tc : {Case{"input_cache_70_plus_16", 70, 16, false},
                           Case{"input_cache_70_plus_100", 70, 100, false}, Case{"key_value_caches", 20, 6, true}}) {
        SCOPED_TRACE(tc.name);
        GraphRunner runner;
        LayerFixture layer(runner, g, LayerOptions{});
        // The queries are the fresh frames and the keys are cached and fresh ones together, so
        // there are fresh + keys - 1 distances. For 70 + 16 that is 86 keys and 16 + 86 - 1 = 101
        // rows of positions.
        const int64_t keys = tc.cached + tc.fresh, p_len = tc.fresh + keys - 1;
        const std::vector<float> xs = random_values(size_t(d * tc.fresh), 51);
        const std::vector<float> cache = random_values(size_t(d * tc.cached), 52);
        const std::vector<float> k_cache = random_values(size_t(d * tc.cached), 53);
        const std::vector<float> v_cache = random_values(size_t(d * tc.cached), 54);
        const std::vector<float> pos = random_values(size_t(d * p_len), 55);
        ConformerBlockContext c = context_for(g);
        c.att_mode = auralis::AttentionMode::kChunked;
        // The cache writes do not lead to the layer's output, so expanding the graph from the
        // output would miss them. The block needs the graph itself to add them.
        c.graph = runner.graph();
        // The input cache is given in the key and value case as well, but there the reference
        // draws its context from the cached keys and values, and only their updates are checked.
        c.attn_cache_in = runner.input(GGML_TYPE_F32, {d, tc.cached}, cache);
        // A slot has the extents of the cache it updates, so that what one step writes can be read
        // as the next step's input.
        c.attn_cache_out = runner.output_slot(GGML_TYPE_F32, {d, tc.cached});
        if (tc.key_value_caches) {
            c.k_cache_in = runner.input(GGML_TYPE_F32, {d, tc.cached}, k_cache);
            c.v_cache_in = runner.input(GGML_TYPE_F32, {d, tc.cached}, v_cache);
            c.k_cache_out = runner.output_slot(GGML_TYPE_F32, {d, tc.cached});
            c.v_cache_out = runner.output_slot(GGML_TYPE_F32, {d, tc.cached});
        }
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, tc.fresh, 1}, xs);
        ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, p_len}, pos);
        ggml_tensor* out = auralis::conformer_block(runner.ctx(), x, pe, layer.weights(), c);
        ASSERT_NE(out, nullptr);
        const std::vector<float> got = runner.run_one(out);

        // The attention's normalised input, from the reference.
        const LayerFixture& v = layer;
        // What the cache stores is the attention's input after the first feed-forward half step
        // and the layer norm, not the layer's raw input. Both steps are repeated here with the
        // reference to know the frames the update must hold.
        const ref::Values x1 =
            ref::ff_half_step(to_values(xs), v["norm_ff1.weight"], v["norm_ff1.bias"], v["ff1.linear1.weight"],
                              v["ff1.linear1.bias"], v["ff1.linear2.weight"], v["ff1.linear2.bias"], d, g.d_ff);
        const ref::Values a = ref::layer_norm(x1, v["norm_attn.weight"], ref::maybe(v["norm_attn.bias"]), d);
        const ref::AttentionValues w = layer.attention();
        // Cached keys and values are the projected frames at full width d, not yet split into
        // heads. Caching them saves projecting the old frames again.
        const ref::Values k_new = ref::linear(w.wk, ref::maybe(w.bk), a, d, d);
        const ref::Values v_new = ref::linear(w.wv, ref::maybe(w.bv), a, d, d);
        // Old frames come first and new ones after them. The relative positions depend on this
        // order, and so does the choice of the newest frames below.
        const ref::Values all_k = ref::concat_frames(to_values(k_cache), k_new);
        const ref::Values all_v = ref::concat_frames(to_values(v_cache), v_new);
        const ref::Values context_frames = ref::concat_frames(to_values(cache), a);
        const ref::Values expected = layer.layer(
            to_values(xs),
            [&](const ref::Values& normed) {
                // With key and value caches the joined keys and values are handed over ready made
                // and replace the projection of the context. Otherwise the context is the cached
                // inputs followed by the new ones, and the reference projects them all.
                return tc.key_value_caches
                           ? ref::rel_pos_attention(w, d, g.heads, normed, normed, to_values(pos), {}, &all_k, &all_v)
                           : ref::rel_pos_attention(w, d, g.heads, normed, context_frames, to_values(pos), {});
            },
            [&](const ref::Values& n) { return ref::conv_module(layer.conv(), n, d, g.kernel, half, half); });
        EXPECT_LT(max_abs_diff(got, expected), kF32Tolerance);

        // The newest `cached` frames of [cache, new].
        auto newest = [&](const ref::Values& old, const ref::Values& fresh) {
            const ref::Values both = ref::concat_frames(old, fresh);
            // Skips as many frames as there are new ones. For 70 + 16 it starts at frame 16 of 86,
            // for 70 + 100 at frame 100 of 170, which lies beyond the old frames.
            return ref::frames_of(both, d, int64_t(both.size()) / d - tc.cached, tc.cached);
        };
        if (tc.key_value_caches) {
            EXPECT_LT(max_abs_diff(GraphRunner::values_of(c.k_cache_out), newest(to_values(k_cache), k_new)), 1e-4);
            EXPECT_LT(max_abs_diff(GraphRunner::values_of(c.v_cache_out), newest(to_values(v_cache), v_new)), 1e-4);
        } else {
            EXPECT_LT(max_abs_diff(GraphRunner::values_of(c.attn_cache_out), newest(to_values(cache), a)), 1e-4);
        }
    }
}

// The GLU output of the conv module's first pointwise convolution, time-major
// per channel ([T, C]).
ref::Values glu_by_channel(const ref::ConvValues& w, const ref::Values& x, int64_t channels) {
    // The first pointwise convolution doubles the channels: in each frame the first half holds the
    // values and the second half their gates. The result is turned from frame by frame to channel
    // by channel, the layout of the convolution cache, so channel c of frame t lands at c * t_len
    // + t.
    const ref::Values y = ref::linear(w.pw1, ref::maybe(w.pw1_b), x, channels, 2 * channels);
    const int64_t t_len = int64_t(x.size()) / channels;
    ref::Values g(size_t(t_len * channels));
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t t = 0; t < t_len; ++t) {
            g[size_t(c * t_len + t)] =
                y[size_t(t * 2 * channels + c)] * ref::sigmoid(y[size_t(t * 2 * channels + channels + c)]);
        }
    }
    return g;
}

TEST(ConvModule, PaddingFollowsContext) {
    struct Case {
        const char* name;
        int32_t left, right;
        bool cache;
        int64_t frames;
    };
    LayerGeometry g;
    // A kernel of 31 needs 30 frames of padding in all to keep the frame count, which the cases
    // give either as 15 + 15 or as 30 + 0.
    g.kernel = 31;
    const int64_t d = g.d_model;
    // The context -1 asks for the symmetric default. The two cached cases lie on either side of
    // the cache length of 30: 16 new frames leave 14 old ones in the update, 45 leave none.
    for (const Case& tc : {Case{"symmetric_15", -1, -1, false, 40}, Case{"left_30_zeros", 30, 0, false, 16},
                           Case{"left_30_cached", 30, 0, true, 16}, Case{"left_30_cached_long", 30, 0, true, 45}}) {
        SCOPED_TRACE(tc.name);
        GraphRunner runner;
        LayerFixture layer(runner, g, LayerOptions{});
        ConformerBlockContext c = context_for(g);
        c.conv_left = tc.left;
        c.conv_right = tc.right;
        // The reference takes explicit widths, so the default -1 is written out as half of 31 - 1.
        const int64_t left = tc.left < 0 ? 15 : tc.left, right = tc.right < 0 ? 15 : tc.right;
        const std::vector<float> xs = random_values(size_t(d * tc.frames), 61);
        const std::vector<float> cache = random_values(size_t(d * left), 62);
        if (tc.cache) {
            c.graph = runner.graph();
            // This cache has time first, [left, d], while the attention caches have width first,
            // [d, cached]. Swapping the extents would mix channels with frames.
            c.conv_cache_in = runner.input(GGML_TYPE_F32, {left, d}, cache);
            c.conv_cache_out = runner.output_slot(GGML_TYPE_F32, {left, d});
        }
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, tc.frames, 1}, xs);
        ggml_tensor* out = auralis::conv_module(runner.ctx(), x, layer.weights(), c);
        ASSERT_NE(out, nullptr);
        const std::vector<float> got = runner.run_one(out);
        const bool symmetric = left == right;
        // Equal padding on both sides can be left to the convolution itself. Unequal padding or a
        // cache needs a step of its own in front, so exactly those cases must show a pad or a
        // concat in the graph.
        EXPECT_EQ(runner.graph_has(GGML_OP_PAD) || runner.graph_has(GGML_OP_CONCAT), !symmetric);

        const ref::Values cache_values = to_values(cache);
        // Without a cache the null pointer makes the reference start from zeros, although random
        // cache values were drawn above.
        const ref::Values expected =
            ref::conv_module(layer.conv(), to_values(xs), d, g.kernel, left, right, tc.cache ? &cache_values : nullptr);
        EXPECT_LT(max_abs_diff(got, expected), kF32Tolerance);
        if (tc.cache) {
            // Per channel: the last `left` frames of [cache, GLU output].
            const ref::Values glu = glu_by_channel(layer.conv(), to_values(xs), d);
            ref::Values newest(size_t(left * d));
            for (int64_t ch = 0; ch < d; ++ch) {
                for (int64_t l = 0; l < left; ++l) {
                    // With 16 new frames and left = 30, l = 0 reads cache frame 16 and l = 14
                    // gives frame 30, the first GLU frame. With 45 new frames l = 0 already gives
                    // frame 45, which is GLU frame 15, and the cache is not read at all.
                    const int64_t frame = tc.frames + l;  // index into [cache (left), glu (frames)] of the last left
                    newest[size_t(ch * left + l)] = frame < left ? cache_values[size_t(ch * left + frame)]
                                                                 : glu[size_t(ch * tc.frames + frame - left)];
                }
            }
            EXPECT_LT(max_abs_diff(GraphRunner::values_of(c.conv_cache_out), newest), 1e-4);
        }
    }
}

// More than one sequence always takes the matrix products and the direct
// depthwise convolution; one sequence with both switches off takes im2col.
TEST(ConvModule, BatchTakesMatrixProducts) {
    const LayerGeometry g;
    for (int64_t batch : {1, 2}) {
        GraphRunner runner;
        LayerFixture layer(runner, g, LayerOptions{});
        ConformerBlockContext c = context_for(g);
        c.flags.direct_pointwise = 0;
        c.flags.direct_depthwise = 0;
        ggml_tensor* x =
            runner.input(GGML_TYPE_F32, {g.d_model, 6, batch}, random_values(size_t(g.d_model * 6 * batch), 1));
        ggml_tensor* out = auralis::conv_module(runner.ctx(), x, layer.weights(), c);
        ASSERT_NE(out, nullptr);
        // The graph is only laid out, not computed: which operations it contains is all this test
        // asks.
        ggml_build_forward_expand(runner.graph(), out);
        EXPECT_EQ(runner.graph_has(GGML_OP_IM2COL), batch == 1) << "batch " << batch;
    }
}

TEST(ConformerLayerTap, SeesStagesInOrder) {
    GraphRunner runner;
    const LayerGeometry g;
    LayerFixture layer(runner, g, LayerOptions{});
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {g.d_model, 4, 1}, random_values(size_t(g.d_model * 4), 1));
    ggml_tensor* pe = runner.input(GGML_TYPE_F32, {g.d_model, 7}, random_values(size_t(g.d_model * 7), 2));
    std::vector<std::string> stages;
    // The block calls the tap while it builds the graph, so the stages can be checked without a
    // run. The callback captures nothing and reaches the list through user_data.
    auralis::TensorTap tap;
    tap.user_data = &stages;
    tap.callback = [](void* user, const char* name, ggml_tensor* tensor) {
        EXPECT_NE(tensor, nullptr);
        static_cast<std::vector<std::string>*>(user)->push_back(name);
    };
    ggml_tensor* out = auralis::conformer_block(runner.ctx(), x, pe, layer.weights(), context_for(g), &tap);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));

    auralis::TensorTap silent;  // no callback: never called
    // The list is attached to the silent tap too, so a stage reported by mistake would raise the
    // count above the five already there.
    silent.user_data = &stages;
    EXPECT_NE(auralis::conformer_block(runner.ctx(), x, pe, layer.weights(), context_for(g), &silent), nullptr);
    EXPECT_EQ(stages.size(), 5u);
}

// A weight of the wrong shape or type, or a missing one, ends the build with
// no tensor and a log line naming it.
TEST(ConformerLayerWeights, WrongWeightFailsWithNamedMessage) {
    using W = auralis::ConformerLayerWeights;
    const LayerGeometry g;
    const int64_t d = g.d_model, hd = d / g.heads;
    struct Case {
        // A pointer to member lets one table name the weight to replace or remove, and the loop
        // needs no branch per field. For a removed weight the type is not used.
        ggml_tensor* W::*field;
        std::vector<int64_t> extents;  // empty: the field is removed
        ggml_type type;
        const char* expected;
    };
    // A replaced weight is expected in the log under the tensor's own name, "bad.tensor"; a
    // removed one has no tensor to name, so the message carries the weight's name. The
    // batch_norm_scale case has the right extent and fails on its type alone.
    const std::vector<Case> cases = {
        {&W::ff1_linear1_weight, {d + 1, g.d_ff}, GGML_TYPE_F32, "bad.tensor"},
        {&W::ff2_linear2_bias, {d - 1}, GGML_TYPE_F32, "bad.tensor"},
        {&W::norm_attn_weight, {d + 2}, GGML_TYPE_F32, "bad.tensor"},
        {&W::pos_bias_u, {hd, g.heads + 1}, GGML_TYPE_F32, "bad.tensor"},
        {&W::linear_out_weight, {d, 2 * d}, GGML_TYPE_F32, "bad.tensor"},
        {&W::depthwise_weight, {g.kernel + 2, 1, d}, GGML_TYPE_F32, "bad.tensor"},
        {&W::pointwise1_weight, {1, d, d}, GGML_TYPE_F32, "bad.tensor"},
        {&W::pointwise2_weight, {1, d, d}, GGML_TYPE_Q8_0, "bad.tensor"},
        {&W::batch_norm_scale, {d}, GGML_TYPE_F16, "bad.tensor"},
        {&W::norm_out_weight, {}, GGML_TYPE_F32, "norm_out.weight is missing"},
        {&W::batch_norm_shift, {}, GGML_TYPE_F32, "folded batch-norm scale or shift is missing"},
        {&W::linear_q_weight, {}, GGML_TYPE_F32, "attn.linear_q.weight is missing"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        const Case& tc = cases[i];
        GraphRunner runner;
        LayerFixture layer(runner, g, LayerOptions{});
        if (tc.extents.empty()) {
            layer.weights().*tc.field = nullptr;
        } else {
            int64_t count = 1;
            for (int64_t e : tc.extents) count *= e;
            // Q8_0 rows need 32 values: give the quantized case a matching row.
            const std::vector<int64_t> ext = tc.type == GGML_TYPE_Q8_0 ? std::vector<int64_t>{32, d} : tc.extents;
            // The count must follow the replaced extents. For the quantized case the extents
            // listed in the table only mark the field as not removed.
            if (tc.type == GGML_TYPE_Q8_0) count = 32 * d;
            ggml_tensor* bad =
                ext.size() == 1 ? runner.input(tc.type, {ext[0]}, random_values(size_t(count), 1), "bad.tensor")
                : ext.size() == 2
                    ? runner.input(tc.type, {ext[0], ext[1]}, random_values(size_t(count), 1), "bad.tensor")
                    : runner.input(tc.type, {ext[0], ext[1], ext[2]}, random_values(size_t(count), 1), "bad.tensor");
            layer.weights().*tc.field = bad;
        }
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, 4, 1}, random_values(size_t(d * 4), 1));
        ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, 7}, random_values(size_t(d * 7), 2));
        // Capturing starts after the fixture is built and ends with the case, so a line from an
        // earlier case can't satisfy the check below.
        log_capture::LogCapture log;
        // ggml ends the process when an operation gets extents that do not fit, so the block has
        // to check each weight before using it and answer with null.
        EXPECT_EQ(auralis::conformer_block(runner.ctx(), x, pe, layer.weights(), context_for(g)), nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError, tc.expected)) << (log.lines().empty() ? "" : log.lines()[0].text);
    }
}

TEST(ConformerLayerSettings, ConvContextMustKeepFrameCount) {
    GraphRunner runner;
    const LayerGeometry g;
    LayerFixture layer(runner, g, LayerOptions{});
    ConformerBlockContext c = context_for(g);
    // Six frames of padding in place of four would turn 6 input frames into 6 + 6 - 5 + 1 = 8,
    // which no longer fit the residual sum.
    c.conv_left = 3;
    c.conv_right = 3;  // kernel 5 needs 4 frames of padding in all
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {g.d_model, 6, 1}, random_values(size_t(g.d_model * 6), 1));
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::conv_module(runner.ctx(), x, layer.weights(), c), nullptr);
    EXPECT_TRUE(log.has(auralis::kLogError, "does not keep the frame count"));
}

// Streaming caches that do not fit end the build with a message before any
// cache write is added to the graph.
TEST(ConformerLayerSettings, StreamingMismatchesFail) {
    const LayerGeometry g;
    const int64_t d = g.d_model;
    struct Case {
        const char* name;
        int64_t batch;
        std::function<void(ConformerBlockContext&, GraphRunner&)> change;
        const char* message;
    };
    // Serves for caches and for their update targets alike; the contents don't matter because no
    // graph here is ever computed.
    auto zeros = [](GraphRunner& r, std::initializer_list<int64_t> extents) {
        return r.input(GGML_TYPE_F32, extents, std::vector<float>(GraphRunner::count(extents), 0.0f));
    };
    // Each case breaks one rule and keeps the rest in order, so the message can be tied to it: in
    // key_cache_update_size only the key target is a frame short. The texts with [16, 9] and [16,
    // 7] assume the default d_model of 16 and must change with it.
    const std::vector<Case> cases = {
        {"attention_cache_batch", 2,
         [&](auto& c, auto& r) {
             c.attn_cache_in = zeros(r, {d, 8});
         },
         "serves one sequence"},
        {"attention_cache_width", 1,
         [&](auto& c, auto& r) {
             c.attn_cache_in = zeros(r, {d + 1, 8});
         },
         "attn_cache_in"},
        {"attention_cache_update_size", 1,
         [&](auto& c, auto& r) {
             c.attn_cache_in = zeros(r, {d, 8});
             c.attn_cache_out = zeros(r, {d, 9});
         },
         "the update of attn_cache_in holds [16, 9]"},
        {"key_cache_update_size", 1,
         [&](auto& c, auto& r) {
             c.attn_cache_in = zeros(r, {d, 8});
             c.k_cache_in = zeros(r, {d, 8});
             c.v_cache_in = zeros(r, {d, 8});
             c.k_cache_out = zeros(r, {d, 7});
             c.v_cache_out = zeros(r, {d, 8});
         },
         "the update of k_cache_in holds [16, 7]"},
        {"conv_cache_length", 1,
         [&](auto& c, auto& r) {
             c.conv_left = 4;
             c.conv_right = 0;
             c.conv_cache_in = zeros(r, {3, d});
         },
         "conv_cache_in"},
        {"conv_cache_batch", 2,
         [&](auto& c, auto& r) {
             c.conv_left = 4;
             c.conv_right = 0;
             c.conv_cache_in = zeros(r, {4, d});
         },
         "the convolution cache serves one sequence"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        GraphRunner runner;
        LayerFixture layer(runner, g, LayerOptions{});
        ConformerBlockContext c = context_for(g);
        c.att_mode = auralis::AttentionMode::kChunked;
        c.graph = runner.graph();
        // The change comes after the mode and the graph are set, so a case sees a context
        // otherwise ready for streaming.
        tc.change(c, runner);
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, 4, tc.batch}, random_values(size_t(d * 4 * tc.batch), 1));
        ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, 7}, random_values(size_t(d * 7), 2));
        log_capture::LogCapture log;
        EXPECT_EQ(auralis::conformer_block(runner.ctx(), x, pe, layer.weights(), c), nullptr);
        // A cache write left in the graph after a refused build would still run if the caller
        // computed that graph, and would overwrite streaming state.
        EXPECT_EQ(ggml_graph_n_nodes(runner.graph()), 0);
        EXPECT_TRUE(log.has(auralis::kLogError, tc.message)) << (log.lines().empty() ? "" : log.lines()[0].text);
    }
}

TEST(ConvSwitches, DirectPointwiseFollowsBackendAndVariables) {
    struct Case {
        const char* backend;
        const char* on;
        const char* off;
        bool expected;
    };
    // The cases fix how values are read: "0" and the empty string count as not set, so the last
    // case falls through to the off variable. The backend name is matched with its capital letter,
    // as "vulkan" gets the ordinary default, and so does a null name.
    for (const Case& tc :
         {Case{"Vulkan0", nullptr, nullptr, false}, Case{"Vulkan0", "1", nullptr, true},
          Case{"CPU", nullptr, "1", false}, Case{"CPU", nullptr, nullptr, true}, Case{nullptr, nullptr, nullptr, true},
          Case{"vulkan", nullptr, nullptr, true}, Case{"Vulkan0", "0", nullptr, false}, Case{"CPU", nullptr, "0", true},
          Case{"CPU", "", "1", false}}) {
        SCOPED_TRACE(testing::Message() << (tc.backend ? tc.backend : "(none)") << " on=" << (tc.on ? tc.on : "-")
                                        << " off=" << (tc.off ? tc.off : "-"));
        // Both variables are set or removed in every case, so nothing exported by the calling
        // shell decides the result.
        ScopedEnv on("AURALIS_CONV_DIRECT_PW", tc.on);
        ScopedEnv off("AURALIS_CONV_NO_DIRECT_PW", tc.off);
        EXPECT_EQ(auralis::use_direct_pw_conv(tc.backend), tc.expected);
    }
}

TEST(ConvSwitches, OnVariableWinsThenOffThenDefault) {
    struct Case {
        const char* on;
        const char* off;
        bool fallback, expected;
    };
    // Any value other than empty or "0" counts as set, as "yes" shows. A "0" in the on variable
    // does not switch the feature off: with both at "0" the fallback decides.
    for (const Case& tc :
         {Case{"1", "1", false, true}, Case{nullptr, "yes", true, false}, Case{nullptr, nullptr, true, true},
          Case{nullptr, nullptr, false, false}, Case{"0", "0", true, true}}) {
        ScopedEnv on("AURALIS_CONV_DIRECT_DW", tc.on);
        ScopedEnv off("AURALIS_CONV_NO_DIRECT_DW", tc.off);
        EXPECT_EQ(auralis::env_switch("AURALIS_CONV_DIRECT_DW", "AURALIS_CONV_NO_DIRECT_DW", tc.fallback), tc.expected);
    }
}

// The flags an encoder graph takes for its backend and the model's settings.
TEST(ConvSwitches, EncoderFlagsFollowBackendAndVariables) {
    struct Case {
        const char* backend;
        const char* dw_on;
        const char* dw_off;
        uint8_t pointwise, depthwise, depthwise_subsample;
    };
    // One pair of variables governs both depthwise flags, but their defaults differ: on Metal, in
    // either spelling, only the subsampling one starts off. Setting the on variable brings it
    // back, and the off variable on the CPU clears both.
    for (const Case& tc : {Case{"CPU", nullptr, nullptr, 1, 1, 1}, Case{"Vulkan0", nullptr, nullptr, 0, 1, 1},
                           Case{"Metal", nullptr, nullptr, 1, 1, 0}, Case{"metal-gpu", nullptr, nullptr, 1, 1, 0},
                           Case{"Metal", "1", nullptr, 1, 1, 1}, Case{"CPU", nullptr, "1", 1, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << tc.backend << " dw_on=" << (tc.dw_on ? tc.dw_on : "-")
                                        << " dw_off=" << (tc.dw_off ? tc.dw_off : "-"));
        // The pointwise variables are removed so that the pointwise column shows the backend's
        // default alone.
        ScopedEnv pw_on("AURALIS_CONV_DIRECT_PW", nullptr);
        ScopedEnv pw_off("AURALIS_CONV_NO_DIRECT_PW", nullptr);
        ScopedEnv on("AURALIS_CONV_DIRECT_DW", tc.dw_on);
        ScopedEnv off("AURALIS_CONV_NO_DIRECT_DW", tc.dw_off);
        // The three model settings are the same in every case, so the flags compared with
        // constants below must not move with the backend or the depthwise variables.
        const auralis::ConformerConvFlags flags = auralis::conformer_conv_flags(tc.backend, true, false, true);
        EXPECT_EQ(flags.direct_pointwise, tc.pointwise);
        EXPECT_EQ(flags.direct_first_conv, 1);
        EXPECT_EQ(flags.direct_depthwise, tc.depthwise);
        EXPECT_EQ(flags.direct_depthwise_subsample, tc.depthwise_subsample);
        EXPECT_EQ(flags.causal_subsample, 1);
        EXPECT_EQ(flags.masks_after_depthwise, 0);
        EXPECT_EQ(flags.f32_pointwise_subsample, 1);
    }
}

}  // namespace
