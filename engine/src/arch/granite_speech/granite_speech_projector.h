// The Granite speech projector: the encoder frames are cut into windows of
// window_size frames (the last one padded with zero frames, which take part
// in the attention unmasked), and a Q-Former of post-norm blocks runs three
// learned queries over every window, so each window gives three audio
// embeddings, projected to the decoder's width.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/granite_speech/granite_speech_hparams.h"
#include "arch/granite_speech/granite_speech_weights.h"
#include "blocks/decoder_attention/decoder_block_weights.h"

namespace auralis::granite {

struct ProjectorGraph {
    ggml_tensor* enc_in = nullptr;       // "proj.enc_in" F32 [W, T]
    ggml_tensor* enc_pad = nullptr;      // "proj.enc_pad" F32 [W, pad] zeros, when pad > 0
    ggml_tensor* qformer_out = nullptr;  // "proj.qformer.out" [Ph, 3, n_win]
    ggml_tensor* out = nullptr;          // "proj.out" F32 [D, 3 × n_win], window 0's embeddings first
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0;  // ceil(T / window_size)
    int32_t n_audio = 0;    // audio embeddings
    int32_t pad = 0;        // window_size × n_windows − T

    bool usable() const { return graph != nullptr && out != nullptr; }
};

// One post-norm Q-Former block: self-attention among the queries of each
// window, cross-attention from them to the window's frames [W, window_size,
// n_win], an erf-GELU feed-forward, each followed by its residual and layer
// norm (epsilon `eps`). x [Ph, 3, n_win] → [Ph, 3, n_win].
ggml_tensor* granite_qformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* frames,
                                   const DecoderBlockWeights& block, int32_t heads, int32_t head_dim, float eps);

// The graph for T >= 1 encoder frames; an empty record after one line when
// the projector's width does not split into its heads or the graph cannot
// be made.
ProjectorGraph granite_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                       int32_t frames);

}  // namespace auralis::granite
