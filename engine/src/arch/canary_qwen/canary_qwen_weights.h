// The tensor catalogue of a Canary-Qwen model file: the FastConformer
// encoder ("enc.pre_encode.*", "enc.blocks.<i>.*"), the perception
// projection into the decoder width ("enc.proj.*"), and the decoder's token
// embedding (also its output head), blocks ("dec.blocks.<i>.*") and output
// norm.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/canary_qwen/canary_qwen_hparams.h"
#include "auralis.h"
#include "blocks/causal_lm/lm_records.h"
#include "blocks/conformer/fastconformer_weights.h"

namespace auralis::canary_qwen {

// One decoder block: the record the shared blocks take (its gate_up filled
// by the packing after the load) and the file's separate gate and up.
struct DecoderBlock {
    LmBlockWeights lm;
    ggml_tensor* gate = nullptr;  // [hidden, intermediate]
    ggml_tensor* up = nullptr;    // [hidden, intermediate]
};

struct Weights : FastConformerWeights {
    ggml_tensor* proj_w = nullptr;       // [d_model, output_dim]
    ggml_tensor* proj_b = nullptr;       // [output_dim]
    ggml_tensor* token_embd = nullptr;   // [hidden, vocab]
    ggml_tensor* output_norm = nullptr;  // [hidden]
    std::vector<DecoderBlock> decoder;
};

// Binds the catalogue once the layer counts are seen in the file; 1
// without a context, 4 after the line naming the first tensor missing or
// out of shape.
auralis_status weights(ggml_context* ctx, const Hparams& hp, Weights& out);

}  // namespace auralis::canary_qwen
