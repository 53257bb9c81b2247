// The tensor catalogue of a Parakeet model file: every tensor the model
// needs, bound by name from the weight context and checked for presence,
// storage type and exact extents. The record holds handles only; the data
// belongs to the weight context.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"
#include "auralis.h"
#include "blocks/conformer/conformer_records.h"
#include "blocks/conformer/pre_encode.h"

namespace auralis {

// The raw statistics of one block's convolution batch norm; the loader folds
// them into the block's batch_norm_scale and batch_norm_shift.
struct BatchNormTensors {
    ggml_tensor* weight = nullptr;        // gamma
    ggml_tensor* bias = nullptr;          // beta
    ggml_tensor* running_mean = nullptr;  // absent with layer_norm
    ggml_tensor* running_var = nullptr;
};

struct LstmLayerWeights {
    ggml_tensor* wx = nullptr;    // [H, 4H]
    ggml_tensor* wh = nullptr;    // [H, 4H]
    ggml_tensor* bias = nullptr;  // [4H]
};

struct SpeakerKernelWeights {
    int32_t layer = 0;
    ggml_tensor* w0 = nullptr;
    ggml_tensor* b0 = nullptr;
    ggml_tensor* w3 = nullptr;
    ggml_tensor* b3 = nullptr;
    bool has_background = false;
    ggml_tensor* bg_w0 = nullptr;
    ggml_tensor* bg_b0 = nullptr;
    ggml_tensor* bg_w3 = nullptr;
    ggml_tensor* bg_b3 = nullptr;
};

struct ParakeetWeights {
    PreEncodeWeights pre_encode;
    std::vector<ConformerLayerWeights> blocks;
    std::vector<BatchNormTensors> batch_norms;  // one per block
    ggml_tensor* pred_embed = nullptr;           // [H, V]
    std::vector<LstmLayerWeights> pred_layers;
    ggml_tensor* joint_enc_w = nullptr;   // [d, J]
    ggml_tensor* joint_enc_b = nullptr;   // [J]
    ggml_tensor* joint_pred_w = nullptr;  // [H, J]
    ggml_tensor* joint_pred_b = nullptr;  // [J]
    ggml_tensor* joint_out_w = nullptr;   // [J, V + E]
    ggml_tensor* joint_out_b = nullptr;   // [V + E]
    ggml_tensor* ctc_w = nullptr;         // [1, d, N]
    ggml_tensor* ctc_b = nullptr;         // [N]
    ggml_tensor* prompt_w0 = nullptr;     // [d + P, Hp]
    ggml_tensor* prompt_b0 = nullptr;
    ggml_tensor* prompt_w2 = nullptr;     // [Hp, d]
    ggml_tensor* prompt_b2 = nullptr;
    std::vector<SpeakerKernelWeights> speaker_kernels;
    ggml_tensor* vad_proj_w = nullptr;    // [1, d, Hv]
    ggml_tensor* vad_proj_b = nullptr;
    ggml_tensor* vad_ctx_w = nullptr;     // [Kv, Hv, Hv]
    ggml_tensor* vad_ctx_b = nullptr;
    ggml_tensor* vad_out_w = nullptr;     // [1, Hv, 1]
    ggml_tensor* vad_out_b = nullptr;
};

// The frequency extent after the three stride-2 subsampling stages.
int64_t parakeet_subsampled_mels(const ParakeetHparams& hp);

// Binds every tensor the hyper-parameters ask for; writes the CTC class
// count into `hp`. 0; 1 for a null context; 4 at the first tensor that is
// missing or of the wrong type or extents (logged).
auralis_status parakeet_weights(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w);

}  // namespace auralis
