/*
 * Encodes raw samples into frames of enc_d_model values. The graph normalises and compresses
 * blocks of frame_len samples, halves the frame rate twice with causal convolutions, and runs
 * attention layers that each have their own sliding-window mask. moonshine_streaming_encode sends
 * short input through encode_window in one pass and cuts long input into windows with extra
 * context, whose frames it drops again. encode_window must allocate the graph before it uploads
 * samples and masks, since the tensors have no memory until then.
 */
#include "arch/moonshine_streaming/moonshine_streaming_encoder.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"
#include "family/moonshine/moonshine_attention.h"

namespace auralis {

namespace {

constexpr size_t kEncoderContextBytes = 16u << 20;
constexpr int kEncoderGraphNodes = 8192;
constexpr int kEncoderSite = 492;
constexpr int kCausalPad = 4;  // kernel 5 minus 1: nothing of the future enters a frame
// Counted in encoder frames, like the environment value that can replace it.
constexpr int32_t kDefaultWindow = 1024;
constexpr int32_t kLargestWindow = 1048576;

// ggml may reuse the memory of an intermediate tensor once later nodes have consumed it, so a
// tensor to be dumped has to be marked while the graph is being built.
ggml_tensor* kept(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// x [C_in, frames] → [C_out, ceil(frames / 2)]: the causal stride-2
// convolution of kernel 5 with its bias.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias) {
    ggml_tensor* time_major = ggml_cont(ctx, ggml_transpose(ctx, x));  // [frames, C_in]
    // All the padding goes on the left. 7 frames become 11, and a kernel of 5 with stride 2 then
    // gives (11 - 5) / 2 + 1 = 4 frames, which is 7 / 2 rounded up.
    ggml_tensor* padded = ggml_pad_ext(ctx, time_major, kCausalPad, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor* y = conv1d_im2col(ctx, kernel, padded, 2, 0, 1);  // [frames_out, C_out]
    // The bias becomes [1, C_out], so ggml broadcasts one value per channel over all frames.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return y;
}

ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// Per-frame normalisation, compression, linear layer and both convolutions.
ggml_tensor* embed(ggml_context* ctx, const MoonshineStreamingWeights& w, const MoonshineStreamingHparams& hp,
                   MoonshineStreamingEncoderGraph& g, int32_t frames) {
    ggml_tensor* x = ggml_reshape_2d(ctx, g.audio_in, hp.frame_len, frames);
    // ggml_norm works along the first dimension, here the frame_len samples of one frame, so a
    // frame's result does not depend on its neighbours.
    g.cmvn_out = kept(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
    // The learned factor is stored as a logarithm, so after the exponential it is positive and
    // cannot flip the sign of a sample.
    ggml_tensor* y = ggml_mul(ctx, g.cmvn_out, ggml_exp(ctx, w.comp_log_k));
    // Together with the next line this is asinh(y) = log(y + sqrt(y * y + 1)), which compresses
    // large values and keeps the sign: 0 gives 0, 3 gives about 1.82 and -3 about -1.82.
    ggml_tensor* root = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f));
    g.comp_out = kept(ggml_log(ctx, ggml_add(ctx, y, root)), "enc.embedder.comp.out");
    g.linear_out = kept(ggml_silu(ctx, mul_mat_f32(ctx, w.linear_w, g.comp_out)), "enc.embedder.linear.out");
    // causal_conv returns time-major data, so each result is transposed back to channels first.
    // The activation follows the first convolution; the second one's output goes to the layers as
    // it is.
    ggml_tensor* c1 = ggml_silu(ctx, causal_conv(ctx, g.linear_out, w.conv1_w, w.conv1_b));
    g.conv1_out = kept(transposed(ctx, c1), "enc.embedder.conv1.out");
    g.conv2_out = kept(transposed(ctx, causal_conv(ctx, g.conv1_out, w.conv2_w, w.conv2_b)), "enc.embedder.conv2.out");
    return g.conv2_out;
}

// A pre-norm layer: attention and feed-forward each read a normalised copy and add their result to
// the unnormalised x. The norms have a scale but no bias, hence the nullptr.
ggml_tensor* encoder_layer(ggml_context* ctx, const MoonshineEncoderBlock& b, const MoonshineHeads& heads,
                           ggml_tensor* x, ggml_tensor* mask, bool flash) {
    ggml_tensor* h = layer_norm_affine(ctx, x, b.norm_attn_w, nullptr);
    x = ggml_add(ctx, x,
                 moonshine_encoder_attention(ctx, h, b.attn_q_w, b.attn_k_w, b.attn_v_w, b.attn_out_w, heads, nullptr,
                                             mask, flash));
    h = layer_norm_affine(ctx, x, b.norm_ffn_w, nullptr);
    h = ggml_gelu_erf(ctx, ggml_add(ctx, mul_mat_f32(ctx, b.ffn_fc1_w, h), b.ffn_fc1_b));
    return ggml_add(ctx, x, ggml_add(ctx, mul_mat_f32(ctx, b.ffn_fc2_w, h), b.ffn_fc2_b));
}

void dump_encoder(const MoonshineStreamingEncoderGraph& g) {
    dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
    dump_tensor("enc.embedder.cmvn.out", g.cmvn_out, "encoder.embedder.cmvn");
    dump_tensor("enc.embedder.comp.out", g.comp_out, "encoder.embedder.comp");
    dump_tensor("enc.embedder.linear.out", g.linear_out, "encoder.embedder.linear");
    dump_tensor("enc.embedder.conv1.out", g.conv1_out, "encoder.embedder.conv1");
    dump_tensor("enc.embedder.conv2.out", g.conv2_out, "encoder.embedder.conv2");
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        char name[48], stage[48];
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.dumped_blocks[i]);
        std::snprintf(stage, sizeof(stage), "encoder.block%d.out", g.dumped_blocks[i]);
        dump_tensor(name, g.block_outs[i], stage);
    }
    dump_tensor("enc.final", g.output, "encoder.final");
}

}  // namespace

// Row q is the frame that looks, column k the frame looked at. left counts the frame itself and
// right is exclusive: with T = 6, left = 3 and right = 2, frame 3 sees frames 1 to 4. A right of 0
// or 1 shows nothing of the future. left must be at least 1 for a frame to see itself; a row of
// nothing but -INFINITY would break the softmax.
void moonshine_streaming_swa_mask(int32_t T, int32_t left, int32_t right, float* mask) {
    for (int32_t q = 0; q < T; ++q) {
        for (int32_t k = 0; k < T; ++k) {
            const bool seen = (q - k >= 0 && q - k < left) || (k - q > 0 && k - q < right);
            mask[size_t(q) * size_t(T) + size_t(k)] = seen ? 0.0f : -INFINITY;
        }
    }
}

bool moonshine_streaming_dump_block(int32_t index, int32_t layers) {
    if (layers <= 8) return true;
    const double last = double(layers - 1);
    if (index == 0 || index == layers - 1) return true;
    // With 11 layers the last index is 10, and the quarter points 2.5, 5 and 7.5 round to 2, 5 and
    // 8, so blocks 0, 2, 5, 8 and 10 are dumped.
    for (double part : {0.25, 0.5, 0.75}) {
        if (index == int32_t(std::nearbyint(last * part))) return true;  // the default rounding mode: ties to even
    }
    return false;
}

// On failure the returned graph pointer is null, though some tensors may already be set, so
// callers have to test it. graph and T are filled in last.
MoonshineStreamingEncoderGraph moonshine_streaming_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                                 const MoonshineStreamingHparams& hp, int32_t n,
                                                                 bool flash) {
    MoonshineStreamingEncoderGraph g;
    if (ctx == nullptr || n <= 0) {
        engine_log(kLogError, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n);
        return g;
    }
    const int32_t T = moonshine_streaming_encoder_frames(hp, n);
    if (T == 0) {
        engine_log(kLogError, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n);
        return g;
    }
    // The reshape in embed needs exactly frame_len * frames samples, and a remainder would not fit
    // it.
    if (n % hp.frame_len != 0) {
        engine_log(kLogError,
                   "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                   "before calling)",
                   n, hp.frame_len);
        return g;
    }
    g.audio_in = kept(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n), "enc.audio.in");
    ggml_set_input(g.audio_in);
    ggml_tensor* x = embed(ctx, w, hp, g, n / hp.frame_len);
    const MoonshineHeads heads =
        moonshine_heads(hp.enc_n_heads, hp.enc_head_dim, hp.pad_head_dim_to_multiple_of, 0.0f, hp.rope_theta);
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        char name[48];
        std::snprintf(name, sizeof(name), "enc.swa_mask.%d", i);
        // One mask per layer, because the left and right windows can differ between layers. It is
        // uploaded as F32 and converted to F16 inside the graph; -INFINITY survives the
        // conversion.
        ggml_tensor* mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T), name);
        ggml_set_input(mask);
        g.masks.push_back(mask);
        x = encoder_layer(ctx, w.enc_blocks[size_t(i)], heads, x, ggml_cast(ctx, mask, GGML_TYPE_F16), flash);
        if (moonshine_streaming_dump_block(i, hp.enc_n_layers)) {
            std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
            g.dumped_blocks.push_back(i);
            g.block_outs.push_back(kept(x, name));
        }
    }
    g.output = name_tensor(layer_norm_affine(ctx, x, w.enc_final_norm_w, nullptr), "enc.final");
    // Marked as an output whether or not dumps are on, because encode_window reads it after the
    // compute and its memory must not be reused.
    ggml_set_output(g.output);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "moonshine_streaming encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(graph, g.output);
    g.graph = graph;
    g.T = T;
    return g;
}

// Encodes n samples in one pass, with a mask and attention that grow with the square of the frame
// count. out and T are written only on success.
auralis_status encode_window(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                             const float* samples, int32_t n, bool dump, std::vector<float>& out, int32_t& T) {
    const MoonshineStreamingHparams& hp = model.hparams;
    if (samples == nullptr || n <= 0 || hp.frame_len <= 0 || n % hp.frame_len != 0) {
        engine_log(kLogError, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
                   hp.frame_len);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    const char* op = "moonshine_streaming encode_window";
    if (auto s = moonshine_streaming_renew(session, kEncoderContextBytes, op); s) return s;
    const MoonshineStreamingEncoderGraph g =
        moonshine_streaming_encoder_graph(session.compute_ctx, model.weights, hp, n, session.flash_enc);
    if (g.audio_in == nullptr || g.output == nullptr || g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s =
            moonshine_streaming_allocate(session, model, g.graph, kEncoderSite, op, "encoder graph allocation failed");
        s) {
        return s;
    }
    ggml_backend_tensor_set(g.audio_in, samples, 0, size_t(n) * sizeof(float));
    // One host buffer serves all layers: it is overwritten and uploaded again for each, which
    // works because ggml_backend_tensor_set has taken the data when it returns.
    std::vector<float> mask(size_t(g.T) * size_t(g.T));
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        moonshine_streaming_swa_mask(g.T, hp.left_window(i), hp.right_window(i), mask.data());
        ggml_backend_tensor_set(g.masks[size_t(i)], mask.data(), 0, mask.size() * sizeof(float));
    }
    if (!moonshine_streaming_compute(session, g.graph, nullptr)) {
        engine_log(kLogError, "moonshine_streaming encode_window: encoder compute failed");
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    if (dump) dump_encoder(g);
    out.resize(size_t(g.T) * size_t(hp.enc_d_model));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    T = g.T;
    // Added up rather than set, since a long input comes through here once per window. The total
    // then includes context frames that are encoded more than once.
    session.encode_us += ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

int32_t moonshine_streaming_encoder_window() {
    const char* text = std::getenv("AURALIS_MOONSHINE_STREAMING_ENC_WINDOW");
    if (text == nullptr || *text == '\0') return kDefaultWindow;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number in range: "512" is taken, while "512k", "0" and a value too
    // large for long fall back to the default.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > kLargestWindow) return kDefaultWindow;
    return int32_t(value);
}

auralis_status moonshine_streaming_encode(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                          const float* samples, int32_t n, bool dump, std::vector<float>& out,
                                          int32_t& T) {
    const MoonshineStreamingHparams& hp = model.hparams;
    const int32_t frames = moonshine_streaming_encoder_frames(hp, n);
    const int32_t W = moonshine_streaming_encoder_window();
    // The 4 extra frames on the left cover the convolutions. A second-convolution output reaches
    // back 4 inputs, each of which reaches back 4 more at twice the rate, so 4 * 2 + 4 = 12 blocks
    // of frame_len samples, or 3 encoder frames. Without them, zero padding at the start of a
    // window would leak into frames that are kept.
    const int32_t Lw = moonshine_streaming_left_context(hp) + 4, Rw = moonshine_streaming_right_context(hp);
    // Samples per encoder frame: two convolutions of stride 2 merge 4 blocks of frame_len samples.
    const int64_t spf = 4 * int64_t(hp.frame_len);
    // Input that barely exceeds one window with its context goes through in one pass. Input too
    // short for a frame also lands here, so encode_window reports the error.
    if (frames <= 0 || int64_t(frames) <= int64_t(W) + Rw + Lw || spf <= 0) {
        return encode_window(session, model, samples, n, dump, out, T);
    }
    const size_t E = size_t(hp.enc_d_model);
    std::vector<float> result(size_t(frames) * E, 0.0f);
    if (dump) {
        engine_log(kLogDebug,
                   "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped", frames,
                   W);
    }
    std::vector<float> window;
    for (int32_t start = 0; start < frames; start += W) {
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        const int32_t end = std::min(start + W, frames);
        // With W = 1024, Lw = 100, Rw = 20 and 2000 frames, the first window encodes frames 0 to
        // 1043 and keeps 0 to 1023. The second encodes 924 to 1999 and drops its first 100.
        const int32_t ctx_start = std::max(0, start - Lw), ctx_end = std::min(end + Rw, frames);
        // The last window ends at n, because the final frame may be partial: 5 blocks give 2
        // encoder frames, and 2 * spf would point past the samples.
        const int64_t s0 = ctx_start * spf, s1 = ctx_end == frames ? n : ctx_end * spf;
        if (s1 <= s0 || s1 > n) return AURALIS_STATUS_INVALID_ARGUMENT;
        int32_t produced = 0;
        if (auto s = encode_window(session, model, samples + s0, int32_t(s1 - s0), false, window, produced); s) {
            return s;
        }
        // The copy below addresses rows by their expected position, so a different frame count
        // would shift frames or read outside the window.
        if (produced != ctx_end - ctx_start) {
            engine_log(kLogError, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d",
                       ctx_start, ctx_end, produced, ctx_end - ctx_start);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        std::copy(window.begin() + ptrdiff_t(size_t(start - ctx_start) * E),
                  window.begin() + ptrdiff_t(size_t(end - ctx_start) * E),
                  result.begin() + ptrdiff_t(size_t(start) * E));
    }
    // Handed over at the end, so an abort or a failed window leaves the caller's out and T
    // untouched.
    out = std::move(result);
    T = frames;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
