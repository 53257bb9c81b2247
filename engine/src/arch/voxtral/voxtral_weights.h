// The weight catalogue of a Voxtral file: the Whisper-style encoder, the
// projector and the decoder, bound and shape-checked against the
// hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/voxtral/voxtral_hparams.h"
#include "auralis.h"
#include "blocks/audio_encoder/pre_norm_encoder_block.h"
#include "blocks/causal_lm/lm_layer_binding.h"

namespace auralis::voxtral {

// An encoder block: the Whisper-style block's weights (attn.k has no bias).
using EncoderLayerWeights = PreNormEncoderBlockWeights;

// A decoder block: the shared catalogue without query and key norms; its
// gate_up is filled by pack_gate_up after the load.
using DecoderLayerWeights = LmLayerTensors;

struct Weights {
    ggml_tensor* enc_conv0_w = nullptr;  // [3, M, D]
    ggml_tensor* enc_conv0_b = nullptr;
    ggml_tensor* enc_conv1_w = nullptr;  // [3, D, D]
    ggml_tensor* enc_conv1_b = nullptr;
    ggml_tensor* enc_pos_emb = nullptr;  // [D, P]
    ggml_tensor* enc_ln_post_w = nullptr;
    ggml_tensor* enc_ln_post_b = nullptr;
    std::vector<EncoderLayerWeights> enc_blocks;
    ggml_tensor* proj_linear_1 = nullptr;  // [I, H]
    ggml_tensor* proj_linear_2 = nullptr;  // [H, H]
    ggml_tensor* dec_token_embd = nullptr;
    ggml_tensor* dec_output = nullptr;
    std::vector<DecoderLayerWeights> dec_blocks;
    ggml_tensor* dec_output_norm = nullptr;
};

// Binds every tensor. 1 for a null context; 4 after the line of the first
// tensor that is missing, of another type or of another shape.
auralis_status weights(ggml_context* ctx, const Hparams& h, Weights& out);

}  // namespace auralis::voxtral
