// The records through which the conformer encoders drive the shared conformer
// layer: one layer's weights, the settings shared by all layers of a graph,
// the convolution switches, and a debug observer of the layer's stages.
//
// Shapes are written innermost first, as ggml counts them; a layer's
// activations are [d_model, T, B] (features, frames, batch).
#pragma once

#include <ggml.h>

#include <cstdint>

namespace auralis {

// The tensors of one conformer layer, in the order of the model's
// "enc.blocks.%d.*" tensors. Fields marked optional may be null; the builders
// then skip the addition.
struct ConformerLayerWeights {
    ggml_tensor* norm_ff1_weight = nullptr;     // [d_model]
    ggml_tensor* norm_ff1_bias = nullptr;       // [d_model], optional
    ggml_tensor* ff1_linear1_weight = nullptr;  // [d_model, d_ff]
    ggml_tensor* ff1_linear1_bias = nullptr;    // [d_ff], optional
    ggml_tensor* ff1_linear2_weight = nullptr;  // [d_ff, d_model]
    ggml_tensor* ff1_linear2_bias = nullptr;    // [d_model], optional
    ggml_tensor* norm_attn_weight = nullptr;    // [d_model]
    ggml_tensor* norm_attn_bias = nullptr;      // [d_model], optional
    ggml_tensor* linear_q_weight = nullptr;     // [d_model, d_model]
    ggml_tensor* linear_q_bias = nullptr;       // [d_model], optional
    ggml_tensor* linear_k_weight = nullptr;     // [d_model, d_model]; its type decides the automatic key/value cast
    ggml_tensor* linear_k_bias = nullptr;       // [d_model], optional
    ggml_tensor* linear_v_weight = nullptr;     // [d_model, d_model]
    ggml_tensor* linear_v_bias = nullptr;       // [d_model], optional
    ggml_tensor* linear_out_weight = nullptr;   // [d_model, d_model]
    ggml_tensor* linear_out_bias = nullptr;     // [d_model], optional
    ggml_tensor* linear_pos_weight = nullptr;   // [d_model, d_model], no bias
    ggml_tensor* pos_bias_u = nullptr;          // [head_dim, n_heads]: added to the queries of the content term
    ggml_tensor* pos_bias_v = nullptr;          // [head_dim, n_heads]: added to the queries of the position term
    ggml_tensor* norm_conv_weight = nullptr;    // [d_model]
    ggml_tensor* norm_conv_bias = nullptr;      // [d_model], optional
    ggml_tensor* pointwise1_weight = nullptr;   // [1, d_model, 2 * d_model]
    ggml_tensor* pointwise1_bias = nullptr;     // [2 * d_model], optional
    ggml_tensor* depthwise_weight = nullptr;    // [kernel, 1, d_model]
    ggml_tensor* depthwise_bias = nullptr;      // [d_model], optional
    ggml_tensor* pointwise2_weight = nullptr;   // [1, d_model, d_model]
    ggml_tensor* pointwise2_bias = nullptr;     // [d_model], optional
    ggml_tensor* batch_norm_scale = nullptr;    // [d_model] F32: the conv module's batch norm folded by the loader
    ggml_tensor* batch_norm_shift = nullptr;    // [d_model] F32
    ggml_tensor* conv_norm_weight = nullptr;    // [d_model]: replaces the batch norm when the conv norm is a layer norm
    ggml_tensor* conv_norm_bias = nullptr;      // [d_model], optional
    ggml_tensor* norm_ff2_weight = nullptr;     // [d_model]
    ggml_tensor* norm_ff2_bias = nullptr;       // [d_model], optional
    ggml_tensor* ff2_linear1_weight = nullptr;  // [d_model, d_ff]
    ggml_tensor* ff2_linear1_bias = nullptr;    // [d_ff], optional
    ggml_tensor* ff2_linear2_weight = nullptr;  // [d_ff, d_model]
    ggml_tensor* ff2_linear2_bias = nullptr;    // [d_model], optional
    ggml_tensor* norm_out_weight = nullptr;     // [d_model]
    ggml_tensor* norm_out_bias = nullptr;       // [d_model], optional
};

// Seven one-byte switches (0 or 1) that choose convolution implementations.
struct ConformerConvFlags {
    uint8_t direct_pointwise = 1;            // conv module pointwise convolutions as plain matrix products
    uint8_t direct_first_conv = 1;           // subsampling conv0 through ggml_conv_2d_direct
    uint8_t direct_depthwise = 1;            // conv module depthwise through ggml_conv_2d_dw_direct
    uint8_t direct_depthwise_subsample = 1;  // subsampling depthwise convolutions through ggml_conv_2d_dw_direct
    uint8_t causal_subsample = 0;            // causal striding of the subsampling
    uint8_t masks_after_depthwise = 0;       // subsampling valid masks after the depthwise stages
    uint8_t f32_pointwise_subsample = 0;     // subsampling pointwise convolutions with an F32 im2col buffer
};

// The key/value cast of the fused-attention paths (ConformerBlockContext::
// kv_type) is a ggml type number. kKvTypeF32 (GGML_TYPE_F32, 0) leaves keys
// and values as computed, in F32; kKvTypeF16 (GGML_TYPE_F16, 1) casts them to
// half precision. kKvTypeAutomatic asks the layer to choose: F16 when the
// linear_k weight is stored in another type than F32, else no cast. Its
// number, 43, is the one every caller of the layer passes for that choice;
// ggml happens to number a type of its own 43 (F8_E4M3), which fused
// attention never takes, so the layer reads 43 as the request and never hands
// it to ggml.
inline constexpr int32_t kKvTypeF32 = 0;
inline constexpr int32_t kKvTypeF16 = 1;
inline constexpr int32_t kKvTypeAutomatic = 43;

// How the attention limits its keys. limited_context: all keys, or a band of
// att_left/att_right frames around each query when both are >= 0. chunked:
// an additive mask (chunked_mask) says which keys each query sees, and no
// band is cut.
enum class AttentionMode : int32_t {
    kLimitedContext = 0,
    kChunked = 1,
};

// The normalisation inside the convolution module: the batch norm folded at
// load into a per-channel scale and shift, or a layer norm.
enum class ConvNorm : int32_t {
    kBatchNorm = 0,
    kLayerNorm = 1,
};

// Settings of one encoder graph, shared by all its layers. Tensors may be null.
struct ConformerBlockContext {
    int32_t d_model = 0;
    int32_t n_heads = 0;           // head_dim = d_model / n_heads
    int32_t conv_kernel = 0;       // depthwise kernel length of the conv module
    int32_t kv_type = kKvTypeF32;  // key/value cast on the fused-attention paths
    uint8_t flash = 0;             // use ggml's fused attention where the attention allows it
    ConformerConvFlags flags;
    int32_t att_left = -1;  // attention context in frames; -1 means unlimited
    int32_t att_right = -1;
    AttentionMode att_mode = AttentionMode::kLimitedContext;
    int32_t chunk_size = 0;               // windowed attention: frames per query chunk; <= 0: no windowing
    int32_t chunk_left = 0;               // windowed attention: padding at both ends before cutting key windows
    int32_t chunk_window = 0;             // windowed attention: key frames per window
    ggml_tensor* chunked_mask = nullptr;  // additive attention mask, F32
    ggml_tensor* pad_mask = nullptr;      // additive attention mask for padded frames, F32
    int32_t conv_left = -1;               // conv module context; both >= 0 to take effect
    int32_t conv_right = -1;
    ggml_tensor* conv_pad_mask = nullptr;  // multiplicative mask before the depthwise convolution
    ConvNorm conv_norm = ConvNorm::kBatchNorm;
    ggml_tensor* attn_cache_in = nullptr;  // streaming: cached normalised attention inputs [d_model, L]
    ggml_tensor* attn_cache_out = nullptr;
    ggml_tensor* conv_cache_in = nullptr;  // streaming: the last conv_left conv inputs [conv_left, d_model]
    ggml_tensor* conv_cache_out = nullptr;
    int32_t chunk_frames = 0;           // owned by the streaming encoder; the builders do not read it
    ggml_tensor* k_cache_in = nullptr;  // streaming: cached keys [d_model, L]
    ggml_tensor* v_cache_in = nullptr;  // streaming: cached values [d_model, L]
    ggml_tensor* k_cache_out = nullptr;
    ggml_tensor* v_cache_out = nullptr;
    ggml_tensor* pos_proj = nullptr;  // linear_pos * pos_emb computed in advance [head_dim, P_len, n_heads, 1]
    ggml_cgraph* graph = nullptr;     // receives the cache writes as extra outputs
};

// A debug observer of a layer's stages; the record or its callback may be null.
struct TensorTap {
    void (*callback)(void* user_data, const char* name, ggml_tensor* tensor) = nullptr;
    void* user_data = nullptr;
};

}  // namespace auralis
