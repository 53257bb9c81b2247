// The tensor catalogue of a Granite speech file: the encoder (input
// projection, the mid-layer CTC head and its bypass, the conformer blocks),
// the Q-Former projector and the language-model decoder, each bound and
// checked for type and shape at load. Shapes innermost first: H the encoder
// width, W the width of the encoder output the projector reads, Ph the
// projector width, D the decoder width, I its feed-forward width, V the
// vocabulary.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/granite_speech/granite_speech_hparams.h"
#include "auralis.h"
#include "blocks/decoder_attention/decoder_block_weights.h"
#include "blocks/granite_conformer/granite_block_weights.h"

namespace auralis::granite {

struct GraniteDecoderBlockWeights {
    ggml_tensor* norm_attn_weight = nullptr;    // [D]
    ggml_tensor* norm_ffn_weight = nullptr;     // [D]
    ggml_tensor* attn_q_weight = nullptr;       // [D, n_heads × head_dim]
    ggml_tensor* attn_k_weight = nullptr;       // [D, n_kv_heads × head_dim]
    ggml_tensor* attn_v_weight = nullptr;       // [D, n_kv_heads × head_dim]
    ggml_tensor* attn_o_weight = nullptr;       // [n_heads × head_dim, D]
    ggml_tensor* ffn_gate_weight = nullptr;     // [D, I]
    ggml_tensor* ffn_up_weight = nullptr;       // [D, I]
    ggml_tensor* ffn_down_weight = nullptr;     // [I, D]
    ggml_tensor* ffn_gate_up_weight = nullptr;  // [D, 2I], packed at load: gate rows, then up rows
};

struct GraniteWeights {
    ggml_tensor* input_linear_weight = nullptr;  // [input_dim, H]
    ggml_tensor* input_linear_bias = nullptr;    // [H]
    ggml_tensor* ctc_proj_weight = nullptr;      // [H, output_dim]
    ggml_tensor* ctc_proj_bias = nullptr;        // [output_dim]
    ggml_tensor* ctc_bypass_weight = nullptr;    // [output_dim, H]
    ggml_tensor* ctc_bypass_bias = nullptr;      // [H]
    std::vector<GraniteBlockWeights> encoder_blocks;
    ggml_tensor* query = nullptr;                // [Ph, 3, 1]: the learned queries
    ggml_tensor* proj_linear_weight = nullptr;   // [Ph, D]
    ggml_tensor* proj_linear_bias = nullptr;     // [D]
    ggml_tensor* qformer_norm_weight = nullptr;  // [Ph], applied once to the queries
    ggml_tensor* qformer_norm_bias = nullptr;    // [Ph]
    // Self-attention [Ph, Ph], cross-attention queries [Ph, Ph], keys and
    // values [W, Ph], feed-forward [Ph, Pi] and [Pi, Ph], norms [Ph].
    std::vector<DecoderBlockWeights> qformer_blocks;
    ggml_tensor* token_embd = nullptr;  // [D, V]
    std::vector<GraniteDecoderBlockWeights> decoder_blocks;
    ggml_tensor* output_norm = nullptr;  // [D]
    ggml_tensor* output = nullptr;       // [D, V]; the token embedding when tied
};

// Binds the catalogue in its lookup order; each block count is checked
// against the blocks the file holds before its list is sized.
// AURALIS_STATUS_GGUF_LOAD_ERROR at the first tensor that is missing or
// does not fit (logged).
auralis_status granite_weights(ggml_context* ctx, const GraniteHparams& hp, GraniteWeights& w);

}  // namespace auralis::granite
