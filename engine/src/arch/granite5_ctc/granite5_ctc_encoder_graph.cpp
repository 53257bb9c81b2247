/*
 * Builds the encoder's compute graph in two stages. The level plan first works out which sequence
 * lengths occur as halving blocks shorten the input, and which of them each block runs at. Builder
 * then declares the mask and padding inputs per level and chains the input projection, the blocks,
 * the optional self-conditioning and the CTC head. Nothing is computed here: the tensors only
 * describe the work, and the inputs are filled after allocation. A collapsed plan or a failed
 * build comes back with a null graph.
 */
#include "arch/granite5_ctc/granite5_ctc_encoder_graph.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/granite_conformer/granite_block.h"
#include "blocks/graph.h"

namespace auralis::granite5_ctc {

namespace {

constexpr int32_t kGraphNodes = 16384;

// The level of length `frames`, appended when new.
int32_t level_of(Granite5CtcLevelPlan& plan, int32_t frames, const std::vector<int32_t>& counts, int32_t context) {
    // Blocks of equal length share a level and its masks. Lengths change only by halving, so a
    // length already listed has the same counts too.
    for (size_t l = 0; l < plan.levels.size(); ++l) {
        if (plan.levels[l].frames == frames) return int32_t(l);
    }
    Granite5CtcLevel level;
    level.frames = frames;
    // Rounded up: 450 frames in contexts of 200 need 3 chunks.
    level.chunks = (frames + context - 1) / context;
    level.counts = counts;
    plan.levels.push_back(std::move(level));
    return int32_t(plan.levels.size() - 1);
}

// Writes into the graph record it holds by reference, which must outlive it. declare_inputs has to
// run before build, since the blocks read the level tensors it sets.
class Builder {
public:
    Builder(ggml_context* ctx, const Granite5CtcWeights& w, const Granite5CtcHparams& hp, Granite5CtcEncoderGraph& g)
        : ctx_(ctx), w_(w), hp_(hp), g_(g) {}

    ggml_tensor* named(ggml_tensor* t, const std::string& name) {
        name_tensor(t, name.c_str());
        dump_mark_output(t);
        g_.named.emplace_back(name, t);
        return t;
    }

    // "enc.block.<i>.<stage>".
    ggml_tensor* stage(ggml_tensor* t, int32_t block, const char* stage_name) {
        return named(t, "enc.block." + std::to_string(block) + "." + stage_name);
    }

    void declare_inputs(int32_t frames, bool ragged) {
        const int64_t c = hp_.context_size, batch = g_.batch;
        g_.mel_in = named_input(ctx_, "mel.in", hp_.input_dim, frames, batch, 1);
        // Two positions in a context of c lie between -(c - 1) and c - 1 apart, which makes 2c - 1
        // offsets: 399 for c = 200.
        g_.pos_rows = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, 2 * c - 1);
        ggml_set_input(g_.pos_rows);
        name_tensor(g_.pos_rows, "enc.pos_rows");
        char name[64];
        for (size_t l = 0; l < g_.plan.levels.size(); ++l) {
            Granite5CtcLevel& level = g_.plan.levels[l];
            std::snprintf(name, sizeof(name), "enc.pad_mask.%zu", l);
            level.pad_mask = named_input(ctx_, name, c, c, level.chunks * batch, 1);
            // 450 frames in 3 chunks of 200 leave 150 to fill; with 400 frames pad is 0 and
            // zero_pad stays null.
            const int64_t pad = level.chunks * c - level.frames;
            if (pad > 0) {
                std::snprintf(name, sizeof(name), "enc.zero_pad.%zu", l);
                level.zero_pad = named_input(ctx_, name, hp_.hidden, pad, batch, 1);
            }
            if (ragged) {
                std::snprintf(name, sizeof(name), "enc.frame_mask.%zu", l);
                level.frame_mask = named_input(ctx_, name, 1, level.frames, batch, 1);
            }
        }
    }

    // The blocks whose stages are named: up to one past the last halving
    // block, or block 0 alone without halving blocks.
    bool names_stages(int32_t block) const {
        // With halving blocks 3 and 7, the stages of blocks 0 to 8 are named. back() is taken as
        // the highest index, so the list must be ascending.
        const std::vector<int32_t>& halving = hp_.subsample_layers;
        return halving.empty() ? block == 0 : block <= halving.back() + 1;
    }

    ggml_tensor* block(ggml_tensor* x, int32_t i) {
        const Granite5CtcLevel& level = g_.plan.levels[size_t(g_.plan.block_levels[size_t(i)])];
        GraniteBlockInputs in;
        in.attention = {level.zero_pad, level.pad_mask, g_.pos_rows, nullptr};
        in.frame_mask = level.frame_mask;
        in.stride = hp_.subsamples_after(i) ? 2 : 1;
        const GraniteBlockGeometry geometry{hp_.n_heads, hp_.head_dim, hp_.context_size, hp_.conv_kernel_size,
                                            hp_.conv_inner()};
        const GraniteBlockStages s = granite_block(ctx_, x, w_.blocks[size_t(i)], in, geometry);
        if (s.out == nullptr) return nullptr;
        if (names_stages(i)) {
            stage(s.post_ff1, i, "post_ff1");
            stage(s.post_attn, i, "post_attn");
            stage(s.post_conv, i, "post_conv");
            stage(s.post_ff2, i, "post_ff2");
        }
        return stage(s.out, i, "out");
    }

    // x + bypass · softmax(CTC head · x): the head's belief fed back.
    ggml_tensor* self_condition(ggml_tensor* x) {
        // Uses the same weights as the final head. The softmax runs over the classes, ggml's first
        // dimension, and the bypass matrix maps the probabilities back to the width of x so that
        // the two can be added.
        ggml_tensor* logits = named(head(x), "enc.ctc.mid_logits");
        ggml_tensor* injection =
            ggml_add(ctx_, mul_mat_f32(ctx_, w_.ctc_bypass_weight, ggml_soft_max(ctx_, logits)), w_.ctc_bypass_bias);
        return ggml_add(ctx_, x, named(injection, "enc.ctc.mid_injection"));
    }

    ggml_tensor* head(ggml_tensor* x) {
        return ggml_add(ctx_, mul_mat_f32(ctx_, w_.ctc_proj_weight, x), w_.ctc_proj_bias);
    }

    bool build() {
        const Granite5CtcLevel& first = g_.plan.levels.front();
        ggml_tensor* x = ggml_add(ctx_, mul_mat_f32(ctx_, w_.input_linear_weight, g_.mel_in), w_.input_linear_bias);
        // Zeroes the padding frames after the projection, because the bias makes them non-zero
        // even where the features are zero.
        if (first.frame_mask != nullptr) x = ggml_mul(ctx_, x, first.frame_mask);
        x = named(x, "enc.input_linear.out");
        for (int32_t i = 0; i < hp_.n_layers; ++i) {
            x = block(x, i);
            if (x == nullptr) return false;
            // self_cond_layer counts from 1: a value of 8 applies after block index 7, and 0 never
            // matches.
            if (i + 1 == hp_.self_cond_layer) x = self_condition(x);
        }
        g_.enc_out = named(x, "enc.out");
        // A tensor marked as output keeps its memory through the whole computation, so it can be
        // read back afterwards.
        ggml_set_output(g_.enc_out);
        g_.ctc_logits = named(head(x), "enc.ctc_logits");
        ggml_set_output(g_.ctc_logits);
        g_.graph = ggml_new_graph_custom(ctx_, kGraphNodes, false);
        if (g_.graph == nullptr) {
            engine_log(kLogError, "granite5_ctc encoder: ggml_new_graph_custom failed");
            return false;
        }
        ggml_build_forward_expand(g_.graph, g_.ctc_logits);
        ggml_build_forward_expand(g_.graph, g_.enc_out);
        return true;
    }

private:
    ggml_context* ctx_;
    const Granite5CtcWeights& w_;
    const Granite5CtcHparams& hp_;
    Granite5CtcEncoderGraph& g_;
};

}  // namespace

Granite5CtcLevelPlan granite5_ctc_level_plan(const Granite5CtcHparams& hp, int32_t frames,
                                             std::span<const int32_t> counts) {
    Granite5CtcLevelPlan plan;
    std::vector<int32_t> lengths =
        counts.empty() ? std::vector<int32_t>{frames} : std::vector<int32_t>(counts.begin(), counts.end());
    int32_t t = frames;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        // Recorded before the halving, because a halving block still takes its input at the old
        // length.
        plan.block_levels.push_back(level_of(plan, t, lengths, hp.context_size));
        if (!hp.subsamples_after(i)) continue;
        // Integer halving rounds down, 101 to 50 to 25, for the clip lengths and t alike. Only t,
        // the padded length, decides a collapse.
        for (int32_t& length : lengths) length /= 2;
        t /= 2;
        if (t < 1) {
            engine_log(kLogError,
                       "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling "
                       "block %d (T_enc=%d)",
                       i, frames);
            plan.collapsed = true;
            return plan;
        }
    }
    // Without blocks the input still needs a level, as build reads levels.front().
    if (plan.levels.empty()) level_of(plan, t, lengths, hp.context_size);
    plan.final_counts = lengths;
    return plan;
}

Granite5CtcEncoderGraph granite5_ctc_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w,
                                                   const Granite5CtcHparams& hp, int32_t frames,
                                                   std::span<const int32_t> counts) {
    Granite5CtcEncoderGraph g;
    if (ctx == nullptr || frames < 1) {
        engine_log(kLogError, "granite5_ctc encoder: invalid arguments (T=%d)", frames);
        return g;
    }
    g.batch = counts.empty() ? 1 : int32_t(counts.size());
    g.plan = granite5_ctc_level_plan(hp, frames, counts);
    if (g.plan.collapsed) return g;
    const bool ragged = std::any_of(counts.begin(), counts.end(), [frames](int32_t n) { return n != frames; });
    Builder builder(ctx, w, hp, g);
    builder.declare_inputs(frames, ragged);
    if (!builder.build()) g.graph = nullptr;
    return g;
}

}  // namespace auralis::granite5_ctc
