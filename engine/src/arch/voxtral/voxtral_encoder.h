// The audio encoder and projector of one window: the Whisper-style
// convolution stem over 2P mel frames, learned positions, the pre-norm
// blocks and the final norm give P frames; the projector joins every
// downsample-factor frames and maps them to the decoder width.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/voxtral/voxtral_hparams.h"
#include "arch/voxtral/voxtral_weights.h"

namespace auralis::voxtral {

inline constexpr int kEncoderGraphNodes = 8192;

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;         // "enc.mel.in" F32 [M, 2P], frame after frame
    ggml_tensor* out = nullptr;            // "proj.out" [H, A], the graph output
    ggml_tensor* enc_out = nullptr;        // "enc.out" [D, P]
    std::vector<ggml_tensor*> block_outs;  // "enc.block.<i>.out"
    ggml_cgraph* graph = nullptr;
};

// A record without a graph after one line when n_mel_frames is not 2P.
EncoderGraph encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& h, int32_t n_mel_frames, bool flash);

struct EncoderBatchedGraph {
    ggml_tensor* mel_in = nullptr;  // "enc.mel.in.batched" F32 [M, 2P, n_windows], frame after frame
    ggml_tensor* out = nullptr;     // "proj.out.batched" [H, A, n_windows], the graph output
    ggml_cgraph* graph = nullptr;
};

// Every window of a batch in one graph, fused attention only. A record
// without a graph after one line when n_mel_frames is not 2P, n_windows is
// below 1 or flash is off.
EncoderBatchedGraph encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& h, int32_t n_mel_frames,
                                          int32_t n_windows, bool flash);

}  // namespace auralis::voxtral
