// The tensor catalogue of a MOSS model file: the Whisper-style encoder, the
// adaptor MLP and the Qwen-style decoder, whose token embedding is also the
// output head.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moss/moss_hparams.h"
#include "blocks/audio_encoder/pre_norm_encoder_block.h"
#include "blocks/causal_lm/lm_layer_binding.h"

namespace auralis::moss {

struct MossWeights {
    ggml_tensor* conv0_w = nullptr;  // [3, M, D]
    ggml_tensor* conv0_b = nullptr;  // [D]
    ggml_tensor* conv1_w = nullptr;  // [3, D, D]
    ggml_tensor* conv1_b = nullptr;  // [D]
    ggml_tensor* pos_emb = nullptr;  // [D, P]
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    std::vector<PreNormEncoderBlockWeights> encoder;
    ggml_tensor* adaptor_fc1_w = nullptr;  // [A, H]
    ggml_tensor* adaptor_fc1_b = nullptr;
    ggml_tensor* adaptor_fc2_w = nullptr;  // [H, H]
    ggml_tensor* adaptor_fc2_b = nullptr;
    ggml_tensor* adaptor_norm_w = nullptr;
    ggml_tensor* adaptor_norm_b = nullptr;
    ggml_tensor* token_embd = nullptr;  // [H, V]
    std::vector<LmLayerTensors> decoder;
    ggml_tensor* output_norm = nullptr;  // [H]
};

// Binds every tensor in catalogue order. 4 after the line of the first one
// that is missing or does not fit.
auralis_status moss_weights(ggml_context* ctx, const MossHparams& h, MossWeights& w);

}  // namespace auralis::moss
