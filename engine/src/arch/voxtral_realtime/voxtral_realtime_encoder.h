// The causal audio encoder of a whole clip: two left-padded convolutions,
// pre-norm transformer layers whose attention sees only the most recent
// `sliding_window` positions, a final RMS norm, the stacking of
// downsample_factor encoder frames into one audio token and the two-layer
// projector into the decoder width. The layer pieces (the causal
// convolution, the attention of one or several sequences, the feed-forward)
// are what every encoder graph of this model is made of. The builders only
// build: the caller allocates, uploads, computes and reads back.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_hparams.h"
#include "arch/voxtral_realtime/voxtral_realtime_weights.h"

namespace auralis::voxtral_realtime {

inline constexpr int kEncoderGraphNodes = 8192;

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;        // F32 [mels, N], frame-major: "enc.mel.in"
    ggml_tensor* positions = nullptr;     // I32 [T_enc]: "enc.positions"
    ggml_tensor* mask = nullptr;          // F16 [T_enc, T_enc]: "enc.attn_mask", row q over keys k
    ggml_tensor* out = nullptr;           // [hidden, n_audio]: "proj.out"
    ggml_tensor* embedder_out = nullptr;  // taps for the debug dumps
    ggml_tensor* encoder_out = nullptr;
    ggml_tensor* projector_out = nullptr;
    std::vector<ggml_tensor*> layer_outputs;
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
    int32_t n_audio = 0;
};

// What the attention of one layer needs beside its weights.
struct EncoderAttentionShape {
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    float rope_theta = 0.0f;
    int32_t rope_context = 0;
    bool flash = true;
};

EncoderAttentionShape encoder_attention_shape(const Hparams& hp, bool flash);

// Encoder frames of N mel frames: the second convolution halves them.
int32_t encoder_frames(int32_t n_mel_frames);

// The most encoder frames the whole-clip graph is given on the fused or the
// plain attention path.
int32_t whole_clip_encoder_frames(bool flash);

// The additive mask [T, T] (row q, column k): 0 where k <= q and q - k < window,
// -inf elsewhere.
std::vector<ggml_fp16_t> encoder_mask(int32_t T, int32_t window);

// kernel [k, C_in, C_out], x [T, C_in] → [T', C_out]: the time axis padded on
// the left only, then the convolution with `stride`.
ggml_tensor* causal_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left_pad);

// GELU of a convolution's output h [T, C] plus its bias [C] when given.
ggml_tensor* conv_activation(ggml_context* ctx, ggml_tensor* h, ggml_tensor* bias);

// Self-attention of one layer on the normed input a [E, T] with rotary
// positions I32 [T] and the additive F16 mask [T, T]: [E, T].
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* a, const EncoderLayerWeights& w, ggml_tensor* positions,
                               ggml_tensor* mask, const EncoderAttentionShape& shape);

// The same for B sequences a [E, T, B] sharing positions and mask: [E, T, B].
ggml_tensor* encoder_attention_batched(ggml_context* ctx, ggml_tensor* a, const EncoderLayerWeights& w,
                                       ggml_tensor* positions, ggml_tensor* mask, const EncoderAttentionShape& shape);

// RMS norm of x with `eps`, times the weight.
ggml_tensor* rms_normed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps);

// A projection of a [E, T, B] → [hd, nh, T, B], rotated when `positions` is
// given.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* a, ggml_tensor* weight, ggml_tensor* bias,
                   const EncoderAttentionShape& s, ggml_tensor* positions);

// [hd, nh, T, B] → [hd, T, nh, B], contiguous.
ggml_tensor* by_head(ggml_context* ctx, ggml_tensor* x);

// q [hd, T_q, nh, B] over k, v [hd, T_k, nh, B] under the additive mask
// [T_k, T_q]: [hd, nh, T_q, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                    bool flash);

// The two causal convolutions of mel [mels, N(, B)], frame-major:
// [E, T_enc(, B)].
ggml_tensor* front(ggml_context* ctx, const Weights& w, ggml_tensor* mel);

// One pre-norm layer on x [E, T(, B)]: attention under the shared positions
// and mask, then the feed-forward.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayerWeights& w, const Hparams& hp,
                           ggml_tensor* positions, ggml_tensor* mask, const EncoderAttentionShape& shape);

// Stacks downsample_factor encoder frames of enc_out [E, T(, B)] into one
// token and projects: [hidden, n_audio(, B)], the frames past the last whole
// token dropped.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* enc_out, const Weights& w, const Hparams& hp, int32_t n_audio);

// down(silu(gate f) * (up f)) + down bias.
ggml_tensor* encoder_ffn(ggml_context* ctx, ggml_tensor* f, const EncoderLayerWeights& w);

// The whole-clip encoder of N mel frames. A record without a graph after one
// line when N <= 4 or the clip gives no audio token.
EncoderGraph encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames, bool flash);

// Uploads the graph's inputs: the band-major features (band b of frame t at
// b * N + t) turned frame-major, positions 0 .. T_enc - 1, the window mask.
void upload_encoder_inputs(const EncoderGraph& g, const std::vector<float>& mel, int32_t mels, int32_t window);

}  // namespace auralis::voxtral_realtime
