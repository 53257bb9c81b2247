// The hyper-parameters of a Granite speech model, read once at load from the
// file's stt.granite.* and stt.frontend.* keys and checked before any tensor
// is bound or any buffer sized from them.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "blocks/frontend/frontend_keys.h"

namespace auralis::granite {

// What leads every load message of the architecture.
inline constexpr const char* kLogPrefix = "granite";

// The learned queries of the projector: audio embeddings per window.
inline constexpr int32_t kQueriesPerWindow = 3;

struct EncoderHparams {
    int32_t n_layers = 0;
    int32_t hidden = 0;  // H
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t input_dim = 0;   // the stacked width: two mel frames
    int32_t output_dim = 0;  // classes of the mid-layer CTC head
    int32_t feedforward_mult = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t max_pos_emb = 0;
    int32_t context_size = 0;  // attention block length
    // The blocks whose outputs join the last one's, each counted from 1.
    std::vector<int32_t> cat_hidden_layers;

    int64_t ff_width() const { return int64_t(feedforward_mult) * hidden; }
    int64_t conv_inner() const { return int64_t(conv_expansion) * hidden; }
    // The block after which the CTC head's belief is fed back; −1: none.
    int32_t self_conditioning_block() const { return n_layers / 2 - 1; }
};

struct ProjectorHparams {
    int32_t n_layers = 0;
    int32_t hidden = 0;  // Ph
    int32_t intermediate = 0;
    int32_t n_heads = 0;
    int32_t encoder_hidden_size = 0;   // W, the width of the encoder output it reads
    int32_t cross_attn_frequency = 0;  // kept; every block has cross-attention
    std::string hidden_act;
    float layer_norm_eps = 0.0f;
    int32_t max_pos_emb = 0;  // kept
    std::string position_embedding_type;
};

struct DecoderHparams {
    int32_t n_layers = 0;
    int32_t hidden_size = 0;  // D
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;  // N_max
    bool tie_word_embeddings = false;
    int32_t vocab_size = 0;
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
};

using FrontendHparams = FrontendKeys;

struct GraniteHparams {
    std::string variant;
    EncoderHparams encoder;
    ProjectorHparams projector;
    DecoderHparams decoder;
    int32_t audio_token_id = 0;  // kept; the prompt finds "<|audio|>" itself
    int32_t downsample_rate = 0;
    int32_t window_size = 0;  // encoder frames per projector window
    FrontendHparams frontend;
    // From the tokenizer, after the keys.
    int32_t n_tokenizer_tokens = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;

    // Audio embeddings per projector window.
    int32_t queries_per_window() const { return window_size / downsample_rate; }
};

// Reads the keys in order and runs the checks; the first failure logs one
// line and returns AURALIS_STATUS_GGUF_LOAD_ERROR (1 without metadata).
auralis_status granite_hparams(const gguf_context* ctx, GraniteHparams& hp);

}  // namespace auralis::granite
