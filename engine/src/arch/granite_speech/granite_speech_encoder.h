// The Granite speech encoder graph over one clip of stacked frames: the
// input projection, the conformer blocks with block-local attention, the
// mid-layer CTC self-conditioning (the head's belief fed back through its
// bypass after block L / 2 − 1), and the concatenation of chosen block
// outputs with the last one.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/granite_speech/granite_speech_hparams.h"
#include "arch/granite_speech/granite_speech_weights.h"

namespace auralis::granite {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;           // "enc.mel_in" F32 [input_dim, T]
    ggml_tensor* pos_rows = nullptr;         // "enc.pos_rows" I32 [2c − 1]
    ggml_tensor* last_block_mask = nullptr;  // "enc.last_block_mask" F32 [c, c, n_blocks]
    ggml_tensor* zero_pad = nullptr;         // "enc.zero_pad" F32 [H, c × n_blocks − T], when that is > 0
    ggml_tensor* out = nullptr;              // "enc.out" F32 [H × (1 + captures), T]
    ggml_cgraph* graph = nullptr;
    // Kept for the dumps.
    ggml_tensor* input_linear_out = nullptr;
    ggml_tensor* first_block_out = nullptr;
    ggml_tensor* mid_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    int32_t n_blocks = 0;          // ceil(T / c)
    int32_t last_block_valid = 0;  // T − c × (n_blocks − 1)

    bool usable() const { return graph != nullptr && out != nullptr; }
};

// The graph for T >= 1 frames; without a graph (logged) when a block cannot
// be built or the graph cannot be made.
EncoderGraph granite_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                   int32_t frames);

}  // namespace auralis::granite
