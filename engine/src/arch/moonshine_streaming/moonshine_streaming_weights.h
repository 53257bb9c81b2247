// The weight tensors of a Moonshine Streaming model: the frame embedder, the
// sliding-window encoder blocks, the adapter and the decoder with its own
// output head, bound and checked against the hyper-parameters at load.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_hparams.h"
#include "auralis.h"
#include "family/moonshine/moonshine_block_weights.h"

namespace auralis {

struct MoonshineStreamingWeights {
    ggml_tensor* comp_log_k = nullptr;  // [1]: the compression's log gain
    ggml_tensor* linear_w = nullptr;    // [fl, E]
    ggml_tensor* conv1_w = nullptr;     // [5, E, 2E]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // [5, 2E, E]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    std::vector<MoonshineEncoderBlock> enc_blocks;
    ggml_tensor* adapter_pos_emb = nullptr;  // [E, L]
    ggml_tensor* adapter_proj = nullptr;     // [E, D]; only with adapter_has_proj
    ggml_tensor* token_embd = nullptr;       // [D, V]
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* lm_head = nullptr;  // [D, V]
    std::vector<MoonshineDecoderBlock> dec_blocks;
};

// Binds every tensor of the catalogue; 1 without a context, 4 after the
// binder's line for the first tensor that is missing or of the wrong type or
// shape, or for a layer count the file does not hold.
auralis_status moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHparams& hp,
                                           MoonshineStreamingWeights& w);

}  // namespace auralis
