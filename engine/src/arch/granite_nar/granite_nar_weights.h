// The tensor catalogue of a Granite NAR file: the encoder with its middle
// CTC head, self-conditioning bypass and optional BPE head; the windowed
// query projector; the text model with its tied embedding. Each tensor is
// bound and checked for type and shape at load.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/granite_nar/granite_nar_hparams.h"
#include "auralis.h"
#include "blocks/granite_conformer/granite_block_weights.h"

namespace auralis::granite_nar {

// One cross-attention block of the projector (P = prj_hidden).
struct GraniteNarProjectorBlock {
    ggml_tensor* norm_attn_weight = nullptr;  // [P]
    ggml_tensor* norm_attn_bias = nullptr;    // [P]
    ggml_tensor* q_weight = nullptr;          // [P, P]
    ggml_tensor* q_bias = nullptr;            // [P]
    ggml_tensor* k_weight = nullptr;
    ggml_tensor* k_bias = nullptr;
    ggml_tensor* v_weight = nullptr;
    ggml_tensor* v_bias = nullptr;
    ggml_tensor* o_weight = nullptr;
    ggml_tensor* o_bias = nullptr;
    ggml_tensor* norm_ffn_weight = nullptr;  // [P]
    ggml_tensor* norm_ffn_bias = nullptr;    // [P]
    ggml_tensor* fc1_weight = nullptr;       // [P, ratio × P]
    ggml_tensor* fc1_bias = nullptr;         // [ratio × P]
    ggml_tensor* fc2_weight = nullptr;       // [ratio × P, P]
    ggml_tensor* fc2_bias = nullptr;         // [P]
};

// One block of the text model (D = dec_hidden, I = dec_intermediate).
struct GraniteNarTextBlock {
    ggml_tensor* norm_attn_weight = nullptr;  // [D]
    ggml_tensor* norm_ffn_weight = nullptr;   // [D]
    ggml_tensor* q_weight = nullptr;          // [D, heads × head_dim]
    ggml_tensor* k_weight = nullptr;          // [D, kv_heads × head_dim]
    ggml_tensor* v_weight = nullptr;          // [D, kv_heads × head_dim]
    ggml_tensor* o_weight = nullptr;          // [heads × head_dim, D]
    ggml_tensor* gate_weight = nullptr;       // [D, I]
    ggml_tensor* up_weight = nullptr;         // [D, I]
    ggml_tensor* down_weight = nullptr;       // [I, D]
};

struct GraniteNarWeights {
    ggml_tensor* input_linear_weight = nullptr;  // [enc_input_dim, H]
    ggml_tensor* input_linear_bias = nullptr;    // [H]
    ggml_tensor* ctc_proj_weight = nullptr;      // [H, enc_output_dim]
    ggml_tensor* ctc_proj_bias = nullptr;
    ggml_tensor* ctc_bypass_weight = nullptr;  // [enc_output_dim, H]
    ggml_tensor* ctc_bypass_bias = nullptr;
    ggml_tensor* ctc_bpe_weight = nullptr;  // [H, bpe_output_dim], null without a BPE head
    ggml_tensor* ctc_bpe_bias = nullptr;
    std::vector<GraniteBlockWeights> encoder_blocks;
    ggml_tensor* layer_projector_weight = nullptr;  // [N × E, P]
    ggml_tensor* layer_projector_bias = nullptr;
    ggml_tensor* out_norm_weight = nullptr;  // [P]
    ggml_tensor* out_norm_bias = nullptr;
    ggml_tensor* out_linear_weight = nullptr;  // [P, prj_llm_dim]
    ggml_tensor* out_linear_bias = nullptr;
    ggml_tensor* query = nullptr;                  // [P, B / D, 1]
    ggml_tensor* window_positions = nullptr;       // [P, B, 1]
    std::vector<ggml_tensor*> layer_norm_weights;  // N × [E]
    std::vector<ggml_tensor*> layer_norm_biases;
    std::vector<GraniteNarProjectorBlock> projector_blocks;
    ggml_tensor* token_embd = nullptr;  // [D, dec_vocab_size], also the output head
    std::vector<GraniteNarTextBlock> text_blocks;
    ggml_tensor* output_norm = nullptr;  // [D]
};

// Binds the catalogue in file order; every layer count is checked against
// the blocks the file holds before its list is sized. 1 without a context;
// AURALIS_STATUS_GGUF_LOAD_ERROR at the first tensor that is missing or does
// not fit (logged).
auralis_status granite_nar_weights(ggml_context* ctx, const GraniteNarHparams& hp, GraniteNarWeights& w);

}  // namespace auralis::granite_nar
