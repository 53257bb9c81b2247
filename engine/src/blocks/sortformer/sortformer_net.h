// The Sortformer speaker-diarization network: a FastConformer encoder, a
// projection to the transformer width, post-layer-norm transformer blocks and
// a sigmoid speaker head. A standalone Sortformer file holds it, and so may a
// Parakeet file (behind a tensor-name prefix), so the reader of its
// hyper-parameters, the two binders and the batch-norm fold live here.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "blocks/conformer/fastconformer_config.h"
#include "blocks/conformer/fastconformer_weights.h"
#include "blocks/frontend/mel_frontend.h"

namespace auralis {

inline constexpr const char* kSortformerTag = "sortformer";

// Every integer is stored unsigned and kept signed; the reader refuses sizes
// that are not positive (layer counts may be 0).
struct SortformerHparams {
    int32_t max_speakers = 4;
    int32_t frame_hop = 0;  // audio samples per output frame
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t feat_in = 0;  // read, not used
    int32_t pos_emb_max_len = 0;
    std::string conv_norm_type;  // read, not used: always batch norm
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;  // read, not used: always ReLU
    bool pre_ln = false;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;  // read, not used: the symmetric Hann window
    std::string normalize;
    float dither = 0.0f;  // read, not used by the front end
    float pre_emphasis = 0.0f;
    int32_t chunk_len = 0;  // streaming defaults, in encoder frames
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t spkcache_update_period = 0;
};

// One post-layer-norm transformer block.
struct SortformerTfBlockWeights {
    ggml_tensor* norm_1_w = nullptr;
    ggml_tensor* norm_1_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_2_w = nullptr;
    ggml_tensor* norm_2_b = nullptr;
    ggml_tensor* ff_in_w = nullptr;
    ggml_tensor* ff_in_b = nullptr;
    ggml_tensor* ff_out_w = nullptr;
    ggml_tensor* ff_out_b = nullptr;
};

// E = d_model, H = tf_d_model, F = tf_d_ff, S = max_speakers.
struct SortformerHeadWeights {
    ggml_tensor* encoder_proj_w = nullptr;  // [E, H]
    ggml_tensor* encoder_proj_b = nullptr;  // [H]
    std::vector<SortformerTfBlockWeights> blocks;
    ggml_tensor* fc1_w = nullptr;  // [H, H]
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* single_spk_head_w = nullptr;  // [H, S]: the speaker probabilities
    ggml_tensor* single_spk_head_b = nullptr;
    ggml_tensor* spk_head_w = nullptr;  // [2H, S]: bound and checked, used by no graph
    ggml_tensor* spk_head_b = nullptr;
};

struct SortformerNet {
    SortformerHparams hparams;
    FastConformerConfig encoder_hparams;
    FastConformerWeights encoder;
    SortformerHeadWeights head;
};

// Reads every stt.sortformer.* and stt.frontend.* key the network needs, in
// table order. 1 for a null context; 4 for a missing key ("sortformer:
// missing KV <key>"), a key of another type, a size that is not positive,
// transformer heads that do not divide the width, or a pre-LN transformer.
auralis_status sortformer_hparams(const gguf_context* gguf, SortformerHparams* hparams);

// The front end of the network's hyper-parameters: symmetric Hann window,
// constant padding, ceil(samples / hop) frames.
MelFrontendConfig sortformer_frontend_config(const SortformerHparams& hparams);

// The encoder geometry: full attention, batch-norm convolution, biases and
// the input scaling on.
void sortformer_encoder_hparams(const SortformerHparams& hparams, FastConformerConfig* encoder);

// The subsampling and conformer tensors "<prefix>enc.*" (prefix may be
// null). 4 after "sortformer: missing conformer tensor <name>" or a tensor of
// the wrong extents or type.
auralis_status sortformer_conformer_weights(ggml_context* tensors, const FastConformerConfig& encoder,
                                            FastConformerWeights* weights, const char* prefix);

// The projection, transformer and head tensors "<prefix>diar.*" and
// "<prefix>tf.blocks.*", each shape-checked. 4 after "sortformer: missing
// tensor <name>" or "sortformer: tensor <name> shape mismatch: ...".
auralis_status sortformer_head_weights(ggml_context* tensors, const SortformerHparams& hparams,
                                       SortformerHeadWeights* head, const char* prefix);

// Folds each conformer block's convolution batch norm into a scale and a
// shift held on `backend`; the new context and buffer go to *ctx and *buffer
// (also on failure, for the caller to free). No blocks: nothing is made.
auralis_status sortformer_fold_batch_norm(FastConformerWeights* encoder, const FastConformerConfig& config,
                                          ggml_backend_t backend, ggml_context** ctx, ggml_backend_buffer_t* buffer);

// The diarizer a Parakeet file embeds: hyper-parameters, geometry and the
// tensors behind `prefix` in the Parakeet model's own tensor context (the
// Parakeet loader has loaded them). 1 for a null context.
auralis_status sortformer_bind_embedded(const gguf_context* gguf, ggml_context* tensors, const char* prefix,
                                        SortformerNet* net);
auralis_status sortformer_fold_batch_norm_embedded(SortformerNet* net, ggml_backend_t backend, ggml_context** ctx,
                                                   ggml_backend_buffer_t* buffer);

}  // namespace auralis
