// The hyper-parameters of a Granite NAR model, read once at load from the
// file's stt.granite_nar.* and stt.frontend.* keys and checked before any
// tensor is bound or any buffer sized from them.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"

namespace auralis::granite_nar {

// What leads every load message of the architecture.
inline constexpr const char* kLogPrefix = "granite_nar";

struct GraniteNarHparams {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;   // 2 × fe_num_mels
    int32_t enc_output_dim = 0;  // classes of the middle CTC head, 0 the blank
    int32_t bpe_output_dim = 0;  // classes of the BPE head; 0: no head
    int32_t bpe_pool_window = 0;
    int32_t bpe_blank_id = 0;
    int32_t self_cond_layer = 0;  // kept
    int32_t feedforward_mult = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t max_pos_emb = 0;
    int32_t context_size = 0;
    std::vector<int32_t> layer_indices;  // captured layers, in order
    // Projector.
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_mlp_ratio = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0;
    int32_t prj_block_size = 0;
    int32_t prj_downsample_rate = 0;
    int32_t prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true;               // kept
    bool prj_mlp_bias = true;                // kept
    bool scale_projected_embeddings = true;  // kept
    // Text model.
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;  // kept
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_pos = 0;
    bool dec_tie_word_embeddings = true;  // kept
    int32_t dec_vocab_size = 0;
    float dec_embedding_multiplier = 0.0f;
    float dec_logits_scaling = 0.0f;
    float dec_attention_multiplier = 0.0f;
    float dec_residual_multiplier = 0.0f;
    int32_t dec_bos_id = 0;  // replaced by the tokenizer's
    int32_t dec_eos_id = 0;  // replaced by the tokenizer's: the slot filler
    int32_t dec_pad_id = 0;  // kept
    // Front end.
    std::string fe_type;  // kept
    int32_t fe_sample_rate = 0;
    int32_t fe_num_mels = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    std::string fe_pad_mode;
    std::string fe_mel_norm;             // kept
    std::vector<std::string> ctc_chars;  // kept

    int64_t ff_width() const { return int64_t(feedforward_mult) * enc_hidden; }
    int64_t conv_inner() const { return int64_t(conv_expansion) * enc_hidden; }
    // Queries, and so audio embeddings, per projector window.
    int32_t queries_per_window() const { return prj_block_size / prj_downsample_rate; }
};

// Reads the keys in order and runs the checks; the first failure logs one
// line and returns AURALIS_STATUS_GGUF_LOAD_ERROR (1 without metadata).
auralis_status granite_nar_hparams(const gguf_context* ctx, GraniteNarHparams& hp);

// The checks against the tokenizer, once its ids replaced the file's: the
// end id is inside the embedding, and so is every hypothesis id.
auralis_status granite_nar_check_vocabulary(const GraniteNarHparams& hp);

}  // namespace auralis::granite_nar
