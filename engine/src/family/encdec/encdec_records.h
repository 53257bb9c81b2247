// The records of the attention encoder-decoder family (a FastConformer
// encoder, a projection to the decoder width, a transformer decoder with
// self- and cross-attention driven by a prompt of special tokens): the
// decoder geometry, the weights, and the traits in which the family's
// architectures differ. Each architecture fills them at load; the family's
// graphs, caches and runs read nothing else.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "blocks/conformer/conformer_records.h"
#include "blocks/conformer/fastconformer_config.h"
#include "blocks/conformer/fastconformer_weights.h"
#include "blocks/decoder_attention/decoder_block_weights.h"

namespace auralis {

// The encoder and decoder weights of one model.
struct EncDecWeights : FastConformerWeights {
    ggml_tensor* proj_weight = nullptr;      // [D, H]; null: the encoder output goes to the decoder as it is (D = H)
    ggml_tensor* proj_bias = nullptr;        // [H]
    ggml_tensor* token_embedding = nullptr;  // [H, V], any matrix type
    ggml_tensor* position_table = nullptr;   // [H, positions], F32
    ggml_tensor* embed_norm_weight = nullptr;
    ggml_tensor* embed_norm_bias = nullptr;
    std::vector<DecoderBlockWeights> layers;
    ggml_tensor* final_norm_weight = nullptr;
    ggml_tensor* final_norm_bias = nullptr;
    ggml_tensor* head_weight = nullptr;  // [H, V]; null: the head is the token embedding
    ggml_tensor* head_bias = nullptr;    // [V]
};

// The geometry the family's graphs are built from.
struct EncDecHparams {
    FastConformerConfig encoder;  // its arch leads the encoder's messages
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;  // H
    int32_t dec_n_heads = 0;
    int32_t dec_inner = 0;
    int32_t dec_max_seq_len = 0;  // rows of the position table
    bool relu = false;            // the feed-forward activation: ReLU, else SiLU
    bool log_softmax = true;      // log-probabilities where logits are read without an argmax
    int32_t eos_id = -1;
    int32_t vocab_size = 0;
};

// What sets one architecture of the family apart from another.
struct EncDecTraits {
    const char* name;      // "cohere": leads load and builder messages ("cohere kv_cache: ...")
    const char* run_op;    // "cohere run"
    const char* batch_op;  // "cohere run_batch"
    // Log-softmax of the logits whenever no argmax is asked; else only when
    // the hyper-parameters ask for it.
    bool log_softmax_always;
    // The query bias folded into the position biases at load.
    bool fuse_query_bias;
    // The decoder pass keeps the self-attention, cross-attention and
    // feed-forward outputs of its first, middle and last layers for the dumps;
    // else every layer's output.
    bool layer_part_dumps;
    // The transcript leaves out special tokens unless the run asks for them.
    bool text_drops_special;
    // The dumped middle encoder block: n_layers / 2 + mid_block_offset.
    int32_t mid_block_offset;
    // Names of the encoder's last block output and of what the decoder reads.
    const char* encoder_native_name;  // null: the shared "enc.final"
    const char* encoder_output_name;
    // The convolution switches of the encoder on a backend.
    ConformerConvFlags (*conv_flags)(const char* backend_name);
};

}  // namespace auralis
