/*
 * Builds the encoder graph that turns stacked frames into encoder states, without computing
 * anything. The frames are divided into blocks of context_size, and the padding and the last
 * block's mask make up for a final block that is not full. An input projection is followed by the
 * conformer stack, with one block's output feeding a CTC-based correction back into the stream.
 * Outputs of selected layers are joined to the final one along the feature axis. The inputs
 * declared here must be filled by the caller after allocation, and an early failure returns a
 * record whose graph is null.
 */
#include "arch/granite_speech/granite_speech_encoder.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/granite_conformer/granite_block.h"
#include "blocks/graph.h"

namespace auralis::granite {

namespace {

constexpr int32_t kGraphNodes = 16384;

ggml_tensor* dumped(ggml_tensor* t, const std::string& name) {
    name_tensor(t, name.c_str());
    dump_mark_output(t);
    return t;
}

void declare_inputs(ggml_context* ctx, const EncoderHparams& e, int32_t frames, EncoderGraph& g) {
    const int64_t c = e.context_size;
    g.mel_in = named_input(ctx, "enc.mel_in", e.input_dim, frames, 1, 1);
    // 2c - 1 is the number of distinct signed offsets between two positions in a block of c, for
    // example 399 for a context of 200.
    g.pos_rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * c - 1);
    ggml_set_input(g.pos_rows);
    name_tensor(g.pos_rows, "enc.pos_rows");
    g.last_block_mask = named_input(ctx, "enc.last_block_mask", c, c, g.n_blocks, 1);
    // With a context of 200, 450 frames need 3 blocks and 150 padding frames. An exact fit such as
    // 400 creates no padding tensor, so users of zero_pad must accept null.
    const int64_t pad = c * g.n_blocks - frames;
    if (pad > 0) g.zero_pad = named_input(ctx, "enc.zero_pad", e.hidden, pad, 1, 1);
}

// bypass · softmax(head · x) + bias, per frame.
ggml_tensor* ctc_injection(ggml_context* ctx, const GraniteWeights& w, ggml_tensor* x) {
    ggml_tensor* logits = ggml_add(ctx, mul_mat_f32(ctx, w.ctc_proj_weight, x), w.ctc_proj_bias);
    // The bypass weight has to map the class probabilities back to the hidden width, since the
    // result is added to the block's output.
    return ggml_add(ctx, mul_mat_f32(ctx, w.ctc_bypass_weight, ggml_soft_max(ctx, logits)), w.ctc_bypass_bias);
}

bool captured(const EncoderHparams& e, int32_t block) {
    const std::vector<int32_t>& layers = e.cat_hidden_layers;
    // The configured layers count from 1 and the loop from 0, so an entry of 4 selects block index
    // 3. An entry of 0 matches no block, and a repeated entry still gives one capture.
    return std::find(layers.begin(), layers.end(), block + 1) != layers.end();
}

// The blocks, the self-conditioning and the captures; null when a block
// does not build.
ggml_tensor* run_blocks(ggml_context* ctx, const GraniteWeights& w, const EncoderHparams& e, ggml_tensor* x,
                        EncoderGraph& g, std::vector<ggml_tensor*>& captures) {
    GraniteBlockInputs in;
    in.attention = {g.zero_pad, g.last_block_mask, g.pos_rows, nullptr};
    const GraniteBlockGeometry geometry{e.n_heads, e.head_dim, e.context_size, e.conv_kernel_size, e.conv_inner()};
    const int32_t last = e.n_layers - 1, mid = e.n_layers / 2;
    for (int32_t i = 0; i < e.n_layers; ++i) {
        x = granite_block(ctx, x, w.encoder_blocks[size_t(i)], in, geometry).out;
        if (x == nullptr) return nullptr;
        // The capture is taken before the self-conditioning is added, so a captured block keeps
        // its plain output, while the next block and the dump outputs below see the corrected one.
        if (captured(e, i)) captures.push_back(x);
        if (i == e.self_conditioning_block()) x = ggml_add(ctx, x, ctc_injection(ctx, w, x));
        const std::string name = "enc.block." + std::to_string(i) + ".out";
        if (i == 0) g.first_block_out = dumped(x, name);
        if (i == mid) g.mid_block_out = dumped(x, name);
        if (i == last) g.last_block_out = dumped(x, name);
    }
    return x;
}

}  // namespace

EncoderGraph granite_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                   int32_t frames) {
    EncoderGraph g;
    const EncoderHparams& e = hp.encoder;
    if (ctx == nullptr || frames < 1 || e.context_size < 1) {
        engine_log(kLogError, "granite encoder: invalid arguments (T=%d)", frames);
        return g;
    }
    // Rounds up, so 450 frames with a context of 200 give 3 blocks with 50 valid frames in the
    // last, and 400 give 2 blocks with 200. The valid count therefore lies between 1 and
    // context_size.
    g.n_blocks = int32_t((int64_t(frames) + e.context_size - 1) / e.context_size);
    g.last_block_valid = frames - e.context_size * (g.n_blocks - 1);
    declare_inputs(ctx, e, frames, g);
    ggml_tensor* x = ggml_add(ctx, mul_mat_f32(ctx, w.input_linear_weight, g.mel_in), w.input_linear_bias);
    g.input_linear_out = dumped(x, "enc.input_linear.out");
    std::vector<ggml_tensor*> captures;
    x = run_blocks(ctx, w, e, x, g, captures);
    if (x == nullptr) return g;
    // Walking backwards and putting each capture in front leaves them in layer order: captures a
    // and b with final output x become a, b, x. Dimension 0 is the feature axis, so the frame
    // count stays the same and the width grows with each capture.
    for (auto it = captures.rbegin(); it != captures.rend(); ++it) x = ggml_concat(ctx, *it, x, 0);
    g.out = name_tensor(x, "enc.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "granite encoder: ggml_new_graph_custom failed");
        return g;
    }
    for (ggml_tensor* t : {g.out, g.input_linear_out, g.first_block_out, g.mid_block_out, g.last_block_out}) {
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    }
    return g;
}

}  // namespace auralis::granite
