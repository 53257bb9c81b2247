// The weight tensors of a Whisper model: handles into the model's weight
// context, bound by name from the tensor catalog with their types and
// extents checked against the hyper-parameters. The records hold handles
// only; the weight context owns the tensors.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/whisper/whisper_hparams.h"
#include "auralis.h"

namespace auralis::whisper {

// One encoder block. The key projection has no bias.
struct WhisperEncoderBlockWeights {
    ggml_tensor* norm_attn_w = nullptr;  // [D]
    ggml_tensor* norm_attn_b = nullptr;  // [D]
    ggml_tensor* attn_q_w = nullptr;     // [D, D]
    ggml_tensor* attn_q_b = nullptr;     // [D]
    ggml_tensor* attn_k_w = nullptr;     // [D, D]
    ggml_tensor* attn_v_w = nullptr;     // [D, D]
    ggml_tensor* attn_v_b = nullptr;     // [D]
    ggml_tensor* attn_out_w = nullptr;   // [D, D]
    ggml_tensor* attn_out_b = nullptr;   // [D]
    ggml_tensor* norm_ffn_w = nullptr;   // [D]
    ggml_tensor* norm_ffn_b = nullptr;   // [D]
    ggml_tensor* ffn_fc1_w = nullptr;    // [D, F]
    ggml_tensor* ffn_fc1_b = nullptr;    // [F]
    ggml_tensor* ffn_fc2_w = nullptr;    // [F, D]
    ggml_tensor* ffn_fc2_b = nullptr;    // [D]
};

// One decoder block: self-attention, cross-attention over the encoder
// states, feed-forward. Neither key projection has a bias.
struct WhisperDecoderBlockWeights {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* norm_self_b = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_q_b = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_v_b = nullptr;
    ggml_tensor* self_out_w = nullptr;
    ggml_tensor* self_out_b = nullptr;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* norm_cross_b = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_q_b = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_v_b = nullptr;
    ggml_tensor* cross_out_w = nullptr;
    ggml_tensor* cross_out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* ffn_fc1_w = nullptr;
    ggml_tensor* ffn_fc1_b = nullptr;
    ggml_tensor* ffn_fc2_w = nullptr;
    ggml_tensor* ffn_fc2_b = nullptr;
};

// The logits come from dec_token_embd (tied embeddings): there is no
// separate output projection.
struct WhisperWeights {
    ggml_tensor* frontend_mel_filterbank = nullptr;  // [n_fft/2 + 1, n_mels]
    ggml_tensor* frontend_window = nullptr;          // [n_fft]
    ggml_tensor* enc_conv0_w = nullptr;              // [3, n_mels, D], F32 or F16
    ggml_tensor* enc_conv0_b = nullptr;              // [D]
    ggml_tensor* enc_conv1_w = nullptr;              // [3, D, D], F32 or F16
    ggml_tensor* enc_conv1_b = nullptr;              // [D]
    ggml_tensor* enc_pos_emb = nullptr;              // [D, max_source_positions]
    ggml_tensor* enc_final_norm_w = nullptr;
    ggml_tensor* enc_final_norm_b = nullptr;
    std::vector<WhisperEncoderBlockWeights> enc_blocks;
    ggml_tensor* dec_token_embd = nullptr;  // [Dd, vocab]
    ggml_tensor* dec_pos_emb = nullptr;     // [Dd, max_target_positions]
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* dec_final_norm_b = nullptr;
    std::vector<WhisperDecoderBlockWeights> dec_blocks;
};

// Binds the whole catalog from `ctx` in catalog order: 1 for a null
// context, AURALIS_STATUS_GGUF_LOAD_ERROR at the first missing or
// mismatched tensor (logged by the checker, naming it).
auralis_status whisper_weights(ggml_context* ctx, const WhisperHparams& hp, WhisperWeights* out);

}  // namespace auralis::whisper
