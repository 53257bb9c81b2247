// The whole-clip FastConformer encoder graph of a Parakeet model: the
// convolutional subsampling by 8, optional scaling, the speaker kernels and
// the conformer blocks with relative-position attention, then the optional
// prompt projection. The builder only declares inputs and wires the graph;
// the caller fills the inputs (mel features, position table, masks, prompt)
// by their fixed names, computes and reads the output.
#pragma once

#include <ggml.h>

#include <array>
#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_weights.h"
#include "blocks/conformer/pre_encode.h"

namespace auralis {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;          // "mel.in" [n_frames, n_mels, 1, B]
    ggml_tensor* pos_emb_in = nullptr;      // "pos_emb.in" [d_model, len]
    ggml_tensor* chunked_mask_in = nullptr; // "attn.chunked_mask.in"
    int32_t chunk_size = 0;                 // P
    int32_t chunk_left = 0;                 // O
    int32_t chunk_window = 0;               // N
    bool full_context = false;              // the configured window covers the whole clip
    ggml_tensor* conv_pad_mask = nullptr;   // "conv.pad_mask.batch.in"
    ggml_tensor* attn_pad_mask = nullptr;   // "attn.pad_mask.in"
    ggml_tensor* prompt_one_hot = nullptr;  // "prompt.one_hot.in" [num_prompts, T, B, 1]
    PreEncodeMasks pre_encode_masks;
    ggml_tensor* output = nullptr;          // enc.prompted when there is a prompt, else enc.final
    ggml_tensor* pre_encode_out = nullptr;
    std::array<ggml_tensor*, 5> block0_stages{};  // after_ff1, after_attn, after_conv, after_ff2, out
    ggml_tensor* mid_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    int32_t mid_block = -1;
    int32_t last_block = -1;
    ggml_tensor* enc_final = nullptr;
    std::vector<ggml_tensor*> block_outputs;
    ggml_tensor* enc_prompted = nullptr;
    ggml_cgraph* graph = nullptr;

    bool usable() const { return mel_in != nullptr && output != nullptr && graph != nullptr; }
};

// How the attention of an encoder over T frames is laid out.
struct AttentionGeometry {
    int32_t chunk_size = 0;    // P; 0 without chunking
    int32_t chunk_left = 0;    // O
    int32_t chunk_window = 0;  // N
    bool full_context = false;  // the configured window covers all frames
    bool chunking = false;      // query chunks with key windows
    bool square_mask = false;   // chunked_limited without chunking: one [T, T] mask
    bool banded = false;        // limited attention without chunking
    int64_t table_length = 0;   // rows of the relative-position table
};

AttentionGeometry attention_geometry(const ParakeetHparams& hp, int64_t t);

// The ggml_type the attention casts keys and values to for a session kv_type
// (1 F32, 2 F16), or the automatic choice for anything else.
int32_t attention_element_type(int32_t kv_type);

// The encoder over n_frames mel frames for B clips. Padding masks are made
// when `padding_masks` is asked and (B > 1 or length masking is on). An
// unusable record (see usable()) after logging why.
EncoderGraph build_fastconformer_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                         int32_t n_frames, int32_t attention_type, const char* backend_name,
                                         int32_t batch, bool padding_masks);

}  // namespace auralis
