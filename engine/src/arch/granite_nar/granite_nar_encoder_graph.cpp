/*
 * Lays out the encoder's ggml graph for a fixed number of frames and turns the window ids it
 * yields into the first-pass tokens. A Builder writes into the caller's record: the inputs are
 * declared first, because the block and padding sizes found there shape what follows, then the
 * conformer blocks run in order with the CTC feedback after the middle one. The middle head's
 * blank probabilities drive the window pooling, and the captured block outputs are joined for the
 * projector. The graph object is created last, from the outputs recorded on the way.
 */
#include "arch/granite_nar/granite_nar_encoder_graph.h"

#include <algorithm>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/granite_conformer/granite_block.h"
#include "blocks/graph.h"

namespace auralis::granite_nar {

namespace {

// Capacity fixed when the graph is created; ggml does not grow it, so more layers or debug tensors
// have to fit within it.
constexpr int32_t kGraphNodes = 16384;
// Windows per argmax step. The BPE logits are built for at most this many windows at a time, which
// bounds that tensor at classes × 256 whatever the clip's length.
constexpr int64_t kArgmaxChunk = 256;
// Floor for the divisor in the pooling, and the threshold at or below which the hypothesis reads a
// window as blank. Both uses have to agree, so they share the constant.
constexpr float kMinWindowMass = 1e-9f;
// The largest finite float: the clamp needs an upper bound, and this one leaves finite masses
// alone.
constexpr float kMaxWindowMass = 3.4028235e38f;

class Builder {
public:
    Builder(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHparams& hp, GraniteNarEncoderGraph& g)
        : ctx_(ctx), w_(w), hp_(hp), g_(g) {}

    // Splits the frames into blocks of c, rounding up. With c = 200, 450 frames give 3 blocks, 50
    // frames in the last and 150 of padding; 400 frames give 2 full blocks and no padding.
    void declare_inputs(int32_t frames) {
        const int64_t c = hp_.context_size;
        g_.blocks = int32_t((frames + c - 1) / c);
        g_.last_block_frames = int32_t(frames - c * (g_.blocks - 1));
        g_.mel_in = named_input(ctx_, "enc.mel_in", hp_.enc_input_dim, frames, 1, 1);
        // Two positions within a block of c differ by −(c − 1) to c − 1, which makes 2c − 1
        // distinct offsets.
        g_.pos_rows = typed_input(ctx_, GGML_TYPE_I32, "enc.pos_rows", 2 * c - 1);
        g_.last_block_mask = named_input(ctx_, "enc.last_block_mask", c, c, g_.blocks, 1);
        const int64_t pad = c * g_.blocks - frames;
        // Stays null when the frames fill the last block, so whoever fills the inputs has to test
        // it.
        if (pad > 0) g_.zero_pad = named_input(ctx_, "enc.zero_pad", hp_.enc_hidden, pad, 1, 1);
    }

    bool build(int32_t frames) {
        ggml_tensor* x = mul_mat_f32(ctx_, w_.input_linear_weight, g_.mel_in);
        x = debug(ggml_add(ctx_, x, w_.input_linear_bias), "enc.input_linear.out");
        std::vector<ggml_tensor*> captures(hp_.layer_indices.size(), nullptr);
        // With 16 layers the head reads the output of block 7 and its feedback enters block 8. A
        // single layer gives mid = 0, which i + 1 never equals: no CTC head is built, and the
        // pooling then returns early.
        const int32_t mid = hp_.enc_n_layers / 2;
        for (int32_t i = 0; i < hp_.enc_n_layers; ++i) {
            x = block(x, i, mid);
            if (x == nullptr) return false;
            // Comes before the capture, so capturing the middle block takes the output with the
            // feedback added, while its debug tensor holds the value before it.
            if (i + 1 == mid) x = self_condition(x, frames);
            // Slots keep the order of layer_indices, not of depth, and an index listed twice fills
            // two slots.
            for (size_t k = 0; k < captures.size(); ++k) {
                if (capture_block(hp_.layer_indices[k]) == i) captures[k] = x;
            }
        }
        pool_windows(x, frames);
        if (!join_captures(captures)) return false;
        return expand();
    }

private:
    // Besides naming the tensor, this records it in the list that expand() adds to the graph;
    // otherwise a stage nothing else reads would not be computed.
    ggml_tensor* debug(ggml_tensor* t, const std::string& name) {
        name_tensor(t, name.c_str());
        dump_mark_output(t);
        g_.named.emplace_back(name, t);
        return t;
    }

    // Positive indices count from 1, negative ones from the end: with 16 layers, 4 is block 3, −1
    // is block 15, and 0 is block 0 like 1. An index out of range, such as 17, matches no block,
    // leaves its slot null and is refused by join_captures().
    int32_t capture_block(int32_t k) const {
        if (k > 0) return k - 1;
        if (k == 0) return 0;
        return hp_.enc_n_layers + k;
    }

    ggml_tensor* block(ggml_tensor* x, int32_t i, int32_t mid) {
        GraniteBlockInputs in;
        in.attention = {g_.zero_pad, g_.last_block_mask, g_.pos_rows, nullptr};
        const GraniteBlockGeometry geometry{hp_.enc_n_heads, hp_.enc_head_dim, hp_.context_size, hp_.conv_kernel_size,
                                            hp_.conv_inner()};
        const GraniteBlockStages s = granite_block(ctx_, x, w_.encoder_blocks[size_t(i)], in, geometry);
        if (s.out == nullptr) return nullptr;
        if (i == 0) {
            debug(s.post_ff1, "enc.block.0.post_ff1");
            debug(s.post_attn, "enc.block.0.post_attn");
            debug(s.post_conv, "enc.block.0.post_conv");
            debug(s.post_ff2, "enc.block.0.post_ff2");
            debug(s.out, "enc.block.0.out");
        } else if (i == mid - 1 || i == mid || i == hp_.enc_n_layers - 1) {
            debug(s.out, "enc.block." + std::to_string(i) + ".out");
        }
        return s.out;
    }

    // x + bypass · softmax(CTC head · x): the middle head's belief fed back.
    ggml_tensor* self_condition(ggml_tensor* x, int32_t frames) {
        g_.ctc_logits = ggml_add(ctx_, mul_mat_f32(ctx_, w_.ctc_proj_weight, x), w_.ctc_proj_bias);
        name_tensor(g_.ctc_logits, "enc.ctc_logits");
        // Marked as an output so that the graph allocator does not reuse its memory before it is
        // read back.
        ggml_set_output(g_.ctc_logits);
        ggml_tensor* probs = ggml_soft_max(ctx_, g_.ctc_logits);
        // Takes class 0, the blank, from each frame's column. The view steps over whole columns
        // and is not contiguous, hence the copy before the reshape.
        ggml_tensor* blank = ggml_view_2d(ctx_, probs, 1, frames, probs->nb[1], 0);
        g_.mid_blank_probs = ggml_reshape_1d(ctx_, ggml_cont(ctx_, blank), frames);
        name_tensor(g_.mid_blank_probs, "enc.mid_blank_probs");
        ggml_set_output(g_.mid_blank_probs);
        ggml_tensor* injection = ggml_add(ctx_, mul_mat_f32(ctx_, w_.ctc_bypass_weight, probs), w_.ctc_bypass_bias);
        return ggml_add(ctx_, x, injection);
    }

    // Windows of w frames pooled with weights proportional to each frame's
    // non-blank probability, then the BPE head's best class per window.
    void pool_windows(ggml_tensor* x, int32_t frames) {
        const int64_t w = hp_.bpe_pool_window;
        // Without the BPE head, the middle head or a window size the encoder is still usable: the
        // ids stay empty and windows stays 0.
        if (w_.ctc_bpe_weight == nullptr || g_.mid_blank_probs == nullptr || w <= 0) return;
        // For example, 10 frames in windows of 4 make 3 windows with 2 frames of padding.
        const int64_t n = (frames + w - 1) / w, pad = w * n - frames, h = hp_.enc_hidden;
        ggml_tensor* speech = ggml_scale_bias(ctx_, g_.mid_blank_probs, -1.0f, 1.0f);
        // Padded after the blank probability was inverted, so the added frames weigh 0. Padding
        // the blank probabilities instead would give them the full weight of 1.
        if (pad > 0) {
            speech = ggml_pad(ctx_, speech, int(pad), 0, 0, 0);
            x = ggml_pad(ctx_, x, 0, int(pad), 0, 0);
        }
        speech = ggml_reshape_2d(ctx_, speech, w, n);
        g_.bpe_window_mass = ggml_sum_rows(ctx_, speech);
        name_tensor(g_.bpe_window_mass, "enc.bpe_window_mass");
        ggml_set_output(g_.bpe_window_mass);
        g_.windows = int32_t(n);
        // Keeps an all-blank window from dividing by zero. Speech values 0.6, 0.2, 0, 0 have mass
        // 0.8 and become weights 0.75, 0.25, 0, 0. The unclamped mass is the one exported, for the
        // hypothesis to test.
        ggml_tensor* mass = ggml_clamp(ctx_, g_.bpe_window_mass, kMinWindowMass, kMaxWindowMass);
        ggml_tensor* weights = ggml_reshape_3d(ctx_, ggml_div(ctx_, speech, mass), w, 1, n);
        // ggml_mul_mat sums over the first dimension, so the frames of a window must come first:
        // [h, w, n] becomes [w, h, n], and with weights [w, 1, n] the product is [h, 1, n]. The
        // copy is needed because the first operand may not be transposed.
        ggml_tensor* frames_by_window =
            ggml_cont(ctx_, ggml_permute(ctx_, ggml_reshape_3d(ctx_, x, h, w, n), 1, 0, 2, 3));
        ggml_tensor* pooled = ggml_reshape_2d(ctx_, ggml_mul_mat(ctx_, frames_by_window, weights), h, n);
        name_tensor(pooled, "enc.bpe_pooled");
        // 600 windows run as 256, 256 and 88. The id tensors are appended in window order, so
        // reading them one after the other restores the sequence.
        for (int64_t first = 0; first < n; first += kArgmaxChunk) {
            const int64_t count = std::min(kArgmaxChunk, n - first);
            ggml_tensor* chunk = ggml_view_2d(ctx_, pooled, h, count, pooled->nb[1], size_t(first) * pooled->nb[1]);
            ggml_tensor* logits = ggml_add(ctx_, mul_mat_f32(ctx_, w_.ctc_bpe_weight, chunk), w_.ctc_bpe_bias);
            ggml_tensor* ids = ggml_argmax(ctx_, logits);
            ggml_set_output(ids);
            g_.bpe_ids.push_back(ids);
        }
    }

    bool join_captures(const std::vector<ggml_tensor*>& captures) {
        ggml_tensor* joined = nullptr;
        for (size_t k = 0; k < captures.size(); ++k) {
            if (captures[k] == nullptr) {
                engine_log(kLogError, "granite_nar encoder: missing capture for layer index %d", hp_.layer_indices[k]);
                return false;
            }
            // Joined along the feature dimension, so the width is hidden × captures and the frame
            // count is unchanged.
            joined = joined == nullptr ? captures[k] : ggml_concat(ctx_, joined, captures[k], 0);
        }
        if (joined == nullptr) {
            engine_log(kLogError, "granite_nar encoder: no layer is captured");
            return false;
        }
        // With a single capture, joined is the block's own tensor; the copy gives the output a
        // tensor of its own instead of renaming that one.
        g_.cat_out = name_tensor(ggml_cont(ctx_, joined), "enc.cat_out");
        ggml_set_output(g_.cat_out);
        return true;
    }

    bool expand() {
        g_.graph = ggml_new_graph_custom(ctx_, kGraphNodes, false);
        if (g_.graph == nullptr) {
            engine_log(kLogError, "granite_nar encoder: ggml_new_graph_custom failed");
            return false;
        }
        // Each output is a root of its own, since ggml adds only what a root depends on and the
        // joined captures do not depend on the BPE ids. Heads that were not built are null and
        // skipped.
        for (ggml_tensor* t : {g_.cat_out, g_.ctc_logits, g_.mid_blank_probs, g_.bpe_window_mass}) {
            if (t != nullptr) ggml_build_forward_expand(g_.graph, t);
        }
        for (ggml_tensor* ids : g_.bpe_ids) ggml_build_forward_expand(g_.graph, ids);
        for (const auto& [name, t] : g_.named) ggml_build_forward_expand(g_.graph, t);
        return true;
    }

    ggml_context* ctx_;
    const GraniteNarWeights& w_;
    const GraniteNarHparams& hp_;
    GraniteNarEncoderGraph& g_;
};

}  // namespace

// After a failure some tensor fields may already be set, so callers should go by usable() rather
// than by a single pointer.
GraniteNarEncoderGraph granite_nar_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                                 const GraniteNarHparams& hp, int32_t frames) {
    GraniteNarEncoderGraph g;
    if (ctx == nullptr || frames < 1) {
        engine_log(kLogError, "granite_nar encoder: invalid arguments (T=%d)", frames);
        return g;
    }
    Builder builder(ctx, w, hp, g);
    builder.declare_inputs(frames);
    if (!builder.build(frames)) g.graph = nullptr;
    return g;
}

// With blank 0 and sufficient masses, ids 5, 5, 0, 5, 7 give tokens 4, 4, 6: the second 5 merges,
// the blank lets the next one count again, and each class shifts down by one.
bool granite_nar_bpe_hypothesis(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank_id,
                                std::vector<int32_t>& tokens) {
    if (ids.size() != masses.size()) return false;
    tokens.clear();
    int32_t previous = -1;
    for (size_t j = 0; j < ids.size(); ++j) {
        const int32_t cls = masses[j] <= kMinWindowMass ? blank_id : ids[j];
        if (cls != blank_id && cls != previous) tokens.push_back(blank_id == 0 ? cls - 1 : cls);
        // Updated for blanks too; this is what separates a true repeat from a held class.
        previous = cls;
    }
    return true;
}

}  // namespace auralis::granite_nar
