// The records through which the SAN-M encoders (SenseVoice, FunASR-Nano)
// drive the shared SAN-M blocks: one block's weights and the settings shared
// by all blocks of one encoder graph.
//
// Shapes are written innermost first, as ggml counts them; activations are
// [d, T, B] (features, frames, batch). d_in is a block's input width: the
// front end's feature width for the first block of a stack that changes
// width, d_model otherwise.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace auralis {

// The tensors of one block, in the order of the model's tensors under the
// block's prefix. Fields marked optional may be null; every other one must
// be set.
struct SanmBlockWeights {
    ggml_tensor* norm_attn_weight = nullptr;  // ".norm_attn.weight" [d_in] F32
    ggml_tensor* norm_attn_bias = nullptr;    // ".norm_attn.bias" [d_in] F32, optional
    ggml_tensor* qkv_weight = nullptr;        // ".attn.qkv.weight" [d_in, 3 * d_model]: queries, keys, values
    ggml_tensor* qkv_bias = nullptr;          // ".attn.qkv.bias" [3 * d_model] F32
    ggml_tensor* out_weight = nullptr;        // ".attn.out.weight" [d_model, d_model]
    ggml_tensor* out_bias = nullptr;          // ".attn.out.bias" [d_model] F32
    ggml_tensor* fsmn_weight = nullptr;       // ".attn.fsmn.weight" [K, 1, d_model] F32 or F16: memory kernel, no bias
    ggml_tensor* norm_ffn_weight = nullptr;   // ".norm_ffn.weight" [d_model] F32
    ggml_tensor* norm_ffn_bias = nullptr;     // ".norm_ffn.bias" [d_model] F32, optional
    ggml_tensor* fc1_weight = nullptr;        // ".ffn.fc1.weight" [d_model, d_ff]
    ggml_tensor* fc1_bias = nullptr;          // ".ffn.fc1.bias" [d_ff] F32
    ggml_tensor* fc2_weight = nullptr;        // ".ffn.fc2.weight" [d_ff, d_model]
    ggml_tensor* fc2_bias = nullptr;          // ".ffn.fc2.bias" [d_model] F32
};

// Settings of one encoder graph, shared by all its blocks. A single clip runs
// without masks and with use_flash set; a padded batch of several clips sets
// both masks and clears use_flash.
struct SanmBlockContext {
    int32_t n_heads = 0;               // attention heads; head_dim = d_model / n_heads
    int32_t d_model = 0;               // block width
    int32_t kernel_size = 0;           // K, the memory kernel's length: positive and odd
    ggml_tensor* attn_mask = nullptr;  // additive F32 [T, 1, 1, B] over the keys, or null
    ggml_tensor* fsmn_mask = nullptr;  // multiplicative F32 [1, T, B] over the frames, or null
    bool use_flash = false;            // ggml's fused attention when no attn_mask is set
};

}  // namespace auralis
