// The tensor catalogue of a Parakeet model file: the shared FastConformer
// encoder's tensors and the architecture's own (heads, prompt, speaker
// kernels, VAD head), bound by name from the weight context and checked for
// presence, storage type and exact extents. The record holds handles only;
// the data belongs to the weight context.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"
#include "auralis.h"
#include "blocks/conformer/fastconformer_weights.h"

namespace auralis {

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

struct ParakeetWeights : FastConformerWeights {
    ggml_tensor* pred_embed = nullptr;  // [H, V]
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
    ggml_tensor* prompt_w2 = nullptr;  // [Hp, d]
    ggml_tensor* prompt_b2 = nullptr;
    std::vector<SpeakerKernelWeights> speaker_kernels;
    ggml_tensor* vad_proj_w = nullptr;  // [1, d, Hv]
    ggml_tensor* vad_proj_b = nullptr;
    ggml_tensor* vad_ctx_w = nullptr;  // [Kv, Hv, Hv]
    ggml_tensor* vad_ctx_b = nullptr;
    ggml_tensor* vad_out_w = nullptr;  // [1, Hv, 1]
    ggml_tensor* vad_out_b = nullptr;
};

// Binds every tensor the hyper-parameters ask for; writes the CTC class
// count into `hp`. 0; 1 for a null context; 4 at the first tensor that is
// missing or of the wrong type or extents (logged).
auralis_status parakeet_weights(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w);

}  // namespace auralis
