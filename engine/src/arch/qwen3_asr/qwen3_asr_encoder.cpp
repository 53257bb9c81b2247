/*
 * Builds the encoder's graphs and prepares their host-side inputs. chunk_layout fixes the frame
 * and token counts, chunk_mel cuts the features to match, and subsample_graph turns those chunks
 * into tokens. The tokens then enter encoder_graph for one clip, or encoder_graph_batched for
 * several, together with the table from encoder_positions; both run the same encoder_stack. The
 * two differ in padding: the single graph cuts it off, the batched one keeps it and relies on a
 * mask. The builders report failure through null members, and the caller allocates, uploads and
 * computes.
 */
#include "arch/qwen3_asr/qwen3_asr_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/attention/projected_attention.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis::qwen3_asr {

namespace {

// Chunks one convolution pass takes: the im2col buffers grow with them.
constexpr int64_t kChunksPerPass = 16;
// Node budget for one convolution pass, its slice and its concatenation included; it has to grow
// if conv_downsample gains operations.
constexpr int kSubsampleNodesPerPass = 48;
constexpr int kSubsampleExtraNodes = 64;
// A fixed capacity shared by the single and batched transformer graphs. It does not follow the
// layer count, and ggml aborts when a graph outgrows its capacity.
constexpr int kEncoderGraphNodes = 8192;

// A stride-2 convolution of kernel 3 and padding 1 on both axes, its bias
// broadcast over time and frequency, then GELU.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x) {
    ggml_tensor* y = conv2d_im2col_f32(ctx, kernel, x, 2, 2, 1, 1, 1, 1);
    // Channels lie on axis 2, so the bias is reshaped to [1, 1, c, 1]; ggml_add then repeats it
    // over the other axes, the chunks included.
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
    return add_if_present(ctx, mul_mat_f32(ctx, weight, x), bias);
}

// Chunks [first, first + count) of the input [chunk_frames, mels, 1, G].
ggml_tensor* chunk_slice(ggml_context* ctx, ggml_tensor* mel, int64_t first, int64_t count) {
    // A pass that covers the whole input uses it directly, without a view. Otherwise the view
    // starts at a multiple of nb[3], since chunks lie one after another on the last axis.
    if (first == 0 && count == mel->ne[3]) return mel;
    return ggml_view_4d(ctx, mel, mel->ne[0], mel->ne[1], mel->ne[2], count, mel->nb[1], mel->nb[2], mel->nb[3],
                        size_t(first) * mel->nb[3]);
}

// Expanding a tensor that is already in the graph adds no node, so taps on the path to the output
// cost nothing here.
void expand_tap(ggml_cgraph* graph, ggml_tensor* tap) {
    ggml_build_forward_expand(graph, tap);
    dump_mark_output(tap);
}

// `out` alone tells success from failure: when a later layer fails, block0 may already be set.
struct EncoderStack {
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* ln_post = nullptr;
    ggml_tensor* out = nullptr;  // "enc.proj.out", marked as output
};

// Every encoder layer under the key mask (or none), the final norm and the
// projection to the decoder width; no output after a layer failed.
EncoderStack encoder_stack(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x, ggml_tensor* mask,
                           bool flash) {
    const EncoderHparams& e = hp.encoder;
    EncoderStack s;
    char name[GGML_MAX_NAME];
    for (int32_t i = 0; i < e.n_layers; ++i) {
        x = encoder_block(ctx, x, mask, w.encoder[size_t(i)], e.d_model, e.n_heads, flash);
        if (x == nullptr) return s;
        if (i == 0) s.block0 = name_tensor(x, "enc.block.0.out");
        // With a single layer, block0 is also the last block, and the fallback below the loop
        // covers that case.
        if (i == e.n_layers - 1 && i > 0) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            s.block_last = name_tensor(x, name);
        }
    }
    if (s.block_last == nullptr) s.block_last = s.block0;
    s.ln_post = name_tensor(layer_norm_affine(ctx, x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out");
    x = ggml_gelu_erf(ctx, linear(ctx, w.proj1_w, w.proj1_b, s.ln_post));
    s.out = name_tensor(linear(ctx, w.proj2_w, w.proj2_b, x), "enc.proj.out");
    // The output flag keeps the allocator from reusing this buffer for another tensor, so the
    // embeddings are still there to read after the compute.
    ggml_set_output(s.out);
    return s;
}

// The encoder graph that computes `out`; null after "<who>:
// ggml_new_graph_custom failed".
ggml_cgraph* output_graph(ggml_context* ctx, ggml_tensor* out, const char* who) {
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s: ggml_new_graph_custom failed", who);
        return nullptr;
    }
    ggml_build_forward_expand(graph, out);
    return graph;
}

}  // namespace

// For example, n_window = 50 and 250 frames give chunks of 100 frames: n_chunks = (250 + 99) / 100
// = 3 and last_frames = 250 - 200 = 50. Each convolution halves the length rounding up, so a full
// chunk leaves 100 → 50 → 25 → 13 tokens and the last one 50 → 25 → 13 → 7. That makes 3 * 13 = 39
// padded and 2 * 13 + 7 = 33 valid tokens.
ChunkLayout chunk_layout(int32_t frames, const Hparams& hp) {
    ChunkLayout l;
    l.frames = std::max(frames, 0);
    l.chunk_frames = hp.encoder.n_window > 0 ? 2 * hp.encoder.n_window : 0;
    // Returning here also keeps the division below from meeting a zero chunk length.
    if (l.frames == 0 || l.chunk_frames == 0) return l;
    l.n_chunks = (l.frames + l.chunk_frames - 1) / l.chunk_frames;
    l.last_frames = l.frames - (l.n_chunks - 1) * l.chunk_frames;
    l.chunk_tokens = conv_out_len(l.chunk_frames);
    l.last_tokens = conv_out_len(l.last_frames);
    l.padded_tokens = l.n_chunks * l.chunk_tokens;
    // Every chunk but the last is full, so the padding lies entirely at the end of the clip;
    // encoder_graph depends on this when it cuts the padding off.
    l.valid_tokens = (l.n_chunks - 1) * l.chunk_tokens + l.last_tokens;
    l.frame_tokens = conv_out_len(l.frames);
    return l;
}

int32_t chunk_mel(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkLayout& layout,
                  std::vector<float>& out) {
    const size_t cf = size_t(layout.chunk_frames), bands = size_t(n_mels);
    // The zeros written here are the padding of the last chunk, as the copy below leaves its tail
    // untouched.
    out.assign(size_t(layout.n_chunks) * bands * cf, 0.0f);
    for (int32_t k = 0; k < layout.n_chunks; ++k) {
        const int32_t first = k * layout.chunk_frames;
        // The layout must come from the same n_frames. Otherwise n_frames - first could turn
        // negative and become a huge length as size_t.
        const size_t length = size_t(std::min(layout.chunk_frames, n_frames - first));
        for (size_t b = 0; b < bands; ++b) {
            // With 128 bands, 250 frames and chunks of 100, chunk 2 of band 1 copies 50 floats
            // from offset 1 * 250 + 200 = 450 to offset (2 * 128 + 1) * 100 = 25700.
            std::memcpy(&out[(size_t(k) * bands + b) * cf], mel + b * size_t(n_frames) + size_t(first),
                        length * sizeof(float));
        }
    }
    return layout.n_chunks;
}

std::vector<float> encoder_positions(int32_t channels, int32_t positions, double timescale) {
    std::vector<float> table(size_t(std::max(channels, 0)) * size_t(std::max(positions, 0)), 0.0f);
    if (channels < 2 || channels % 2 != 0 || positions < 1) return table;
    const int32_t half = channels / 2;
    // Dividing by half - 1 makes the last rate exactly 1 / timescale. With 4 channels and a
    // timescale of 10000, the rates are 1 and 0.0001, so row 1 is sin(1), sin(0.0001), cos(1),
    // cos(0.0001). The guard avoids a division by zero when half is 1.
    const double step = half > 1 ? std::log(timescale) / double(half - 1) : 0.0;
    for (int32_t p = 0; p < positions; ++p) {
        float* row = &table[size_t(p) * size_t(channels)];
        for (int32_t j = 0; j < half; ++j) {
            const double angle = double(p) * std::exp(-step * double(j));
            row[j] = float(std::sin(angle));
            row[half + j] = float(std::cos(angle));
        }
    }
    return table;
}

ggml_tensor* conv_downsample(ggml_context* ctx, const Weights& w, int32_t channels, int32_t chunk_tokens,
                             ggml_tensor* mel) {
    ggml_tensor* x = conv_gelu(ctx, w.conv0_w, w.conv0_b, mel);
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x);
    x = conv_gelu(ctx, w.conv2_w, w.conv2_b, x);  // [W, H, c, n]
    // A different width would no longer fit the encoder graph's input, which is sized from the
    // same conv_out_len, so the mismatch is caught while building.
    if (x->ne[0] != chunk_tokens) {
        engine_log(kLogError, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                   (long long)x->ne[0], (long long)chunk_tokens);
        return nullptr;
    }
    const int64_t W = x->ne[0], H = x->ne[1], n = x->ne[3];
    // Frequency fastest, then channel: the projection's input layout.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [H, c, W, n]
    // The reshape needs contiguous data, hence the ggml_cont above. `channels` must be the third
    // convolution's channel count, or the element counts differ and ggml aborts.
    x = ggml_reshape_3d(ctx, x, int64_t{channels} * H, W, n);
    return mul_mat_f32(ctx, w.conv_out_w, x);  // [d_model, W, n]
}

SubsampleGraph subsample_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t group) {
    SubsampleGraph g;
    if (ctx == nullptr || group < 1) {
        engine_log(kLogError, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx), group);
        return g;
    }
    const int32_t chunk_frames = 2 * hp.encoder.n_window;
    const int32_t chunk_tokens = conv_out_len(chunk_frames);
    g.mel_in = named_input(ctx, "enc.mel_in", chunk_frames, hp.encoder.num_mel_bins, 1, group);
    ggml_tensor* out = nullptr;
    // 40 chunks run as passes of 16, 16 and 8. The parts are joined on axis 2, the chunk axis, so
    // the output keeps the input's chunk order.
    for (int64_t first = 0; first < group; first += kChunksPerPass) {
        const int64_t count = std::min<int64_t>(kChunksPerPass, group - first);
        ggml_tensor* part = conv_downsample(ctx, w, hp.encoder.downsample_hidden, chunk_tokens,
                                            chunk_slice(ctx, g.mel_in, first, count));
        if (part == nullptr) return g;
        out = out == nullptr ? part : ggml_concat(ctx, out, part, 2);
    }
    g.out = name_tensor(out, "enc.subsample.pass");
    ggml_set_output(g.out);
    // One budget per started pass: 40 chunks give 55 / 16 = 3 passes and 3 * 48 + 64 = 208 nodes.
    // The 15 and 16 must follow kChunksPerPass if it changes.
    const int nodes = (group + 15) / 16 * kSubsampleNodesPerPass + kSubsampleExtraNodes;
    g.graph = ggml_new_graph_custom(ctx, nodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "qwen3_asr subsample: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderLayerWeights& w,
                           int32_t d_model, int32_t n_heads, bool flash) {
    const AttentionProjections attention{w.attn_q_w, w.attn_q_b, w.attn_k_w,   w.attn_k_b,
                                         w.attn_v_w, w.attn_v_b, w.attn_out_w, w.attn_out_b};
    ggml_tensor* y = layer_norm_affine(ctx, x, w.norm_attn_w, w.norm_attn_b);
    // The normalised input serves as both query and key source, which makes this self-attention.
    // The residual adds the unnormalised x, so the attention output must have the same extents.
    ggml_tensor* attn = projected_attention(ctx, y, y, mask, attention, n_heads, d_model, flash, "qwen3_asr encoder");
    if (attn == nullptr) return nullptr;
    ggml_tensor* x1 = ggml_add(ctx, x, attn);
    ggml_tensor* f = layer_norm_affine(ctx, x1, w.norm_ffn_w, w.norm_ffn_b);
    return ggml_add(ctx, x1, gelu_feed_forward(ctx, f, w.ffn_fc1_w, w.ffn_fc1_b, w.ffn_fc2_w, w.ffn_fc2_b));
}

EncoderGraph encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkLayout& layout,
                           bool flash) {
    EncoderGraph g;
    // The layout travels with the graph so that the caller can size the position table from it.
    g.layout = layout;
    if (ctx == nullptr || layout.n_chunks < 1) {
        engine_log(kLogError, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
                   layout.n_chunks);
        return g;
    }
    const EncoderHparams& e = hp.encoder;
    g.subsample_out = named_input(ctx, "enc.subsample.out", e.d_model, layout.chunk_tokens, layout.n_chunks, 1);
    g.pos_emb = named_input(ctx, "enc.pos_emb.in", e.d_model, layout.chunk_tokens, 1, 1);
    // pos_emb has no chunk axis, so ggml_add repeats the same positions for every chunk.
    ggml_tensor* x = ggml_add(ctx, g.subsample_out, g.pos_emb);
    // Joining the chunks into one sequence lets attention reach across chunk borders.
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), e.d_model, layout.padded_tokens);
    // The padding is at the end, so keeping the first valid_tokens rows removes it, such as 33 of
    // 39. No padded row is left, which is why the stack below runs without a mask.
    if (layout.valid_tokens < layout.padded_tokens) {
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, e.d_model, layout.valid_tokens, x->nb[1], 0));
    }
    g.pos_add = name_tensor(x, "enc.pos_add.out");
    const EncoderStack stack = encoder_stack(ctx, w, hp, x, nullptr, flash);
    if (stack.out == nullptr) return g;
    g.block0 = stack.block0;
    g.block_last = stack.block_last;
    g.ln_post = stack.ln_post;
    g.out = stack.out;
    g.graph = output_graph(ctx, g.out, "qwen3_asr encoder");
    if (g.graph == nullptr) return g;
    // With one layer, block0 and block_last are the same tensor, and visiting it twice adds
    // nothing.
    for (ggml_tensor* tap : {g.subsample_out, g.pos_add, g.block0, g.block_last, g.ln_post, g.out}) {
        expand_tap(g.graph, tap);
    }
    return g;
}

EncoderBatchedGraph encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_chunks_max,
                                          int32_t n_batch, bool flash) {
    EncoderBatchedGraph g;
    if (ctx == nullptr || n_chunks_max < 1 || n_batch < 1) {
        engine_log(kLogError, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", n_chunks_max,
                   n_batch);
        return g;
    }
    const EncoderHparams& e = hp.encoder;
    g.B = n_batch;
    g.C = n_chunks_max;
    g.chunk_tokens = conv_out_len(2 * e.n_window);
    // The row count per clip follows the clip with the most chunks: 3 chunks of 13 tokens give E =
    // 39, and the mask is then 39 x 39 for each clip.
    g.E = g.C * g.chunk_tokens;
    g.subsample_out = named_input(ctx, "enc.subsample.out", e.d_model, g.chunk_tokens, int64_t{g.B} * g.C, 1);
    g.pos_emb = named_input(ctx, "enc.pos_emb.in", e.d_model, g.chunk_tokens, 1, 1);
    // The caller has to fill the mask in the type chosen here before computing; padding is hidden
    // by nothing else in this graph.
    g.mask = ggml_new_tensor_4d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, g.E, g.E, 1, g.B);
    ggml_set_name(g.mask, "enc.attn_mask.in");
    ggml_set_input(g.mask);
    ggml_tensor* x = ggml_add(ctx, g.subsample_out, g.pos_emb);
    // Splits the joined chunk axis back into clips, so clip b must occupy chunks b * C to b * C +
    // C - 1 of the upload, its unused chunks included.
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), e.d_model, g.E, g.B);
    const EncoderStack stack = encoder_stack(ctx, w, hp, x, g.mask, flash);
    if (stack.out == nullptr) return g;
    g.out = stack.out;
    // No debug taps are added in the batched graph, so the output is the one tensor expanded into
    // it.
    g.graph = output_graph(ctx, g.out, "qwen3_asr encoder(batched)");
    if (g.graph == nullptr) return g;
    return g;
}

}  // namespace auralis::qwen3_asr
