// The tensor catalogue of a MedASR file: the front end's filterbank and
// window, the subsampling chain, the conformer blocks and the CTC head, each
// bound and checked for type and shape at load. The blocks' raw batch-norm
// statistics are bound beside the catalogue, for the load to fold.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/medasr/medasr_hparams.h"
#include "auralis.h"
#include "blocks/conformer/fastconformer_weights.h"

namespace auralis::medasr {

// One conformer block; its projections and norms have no biases.
struct MedAsrBlockWeights {
    ggml_tensor* norm_ff1 = nullptr;         // [h]
    ggml_tensor* ff1_up = nullptr;           // [h, I]
    ggml_tensor* ff1_down = nullptr;         // [I, h]
    ggml_tensor* norm_attn = nullptr;        // [h]
    ggml_tensor* attn_q = nullptr;           // [h, h]
    ggml_tensor* attn_k = nullptr;           // [h, h]
    ggml_tensor* attn_v = nullptr;           // [h, h]
    ggml_tensor* attn_o = nullptr;           // [h, h]
    ggml_tensor* norm_conv = nullptr;        // [h]
    ggml_tensor* conv_pointwise1 = nullptr;  // [1, h, 2h]
    ggml_tensor* conv_depthwise = nullptr;   // [conv_kernel, 1, h]
    ggml_tensor* conv_pointwise2 = nullptr;  // [1, h, h]
    ggml_tensor* norm_ff2 = nullptr;         // [h]
    ggml_tensor* ff2_up = nullptr;           // [h, I]
    ggml_tensor* ff2_down = nullptr;         // [I, h]
    ggml_tensor* norm_post = nullptr;        // [h]
};

struct MedAsrWeights {
    ggml_tensor* mel_filterbank = nullptr;  // [num_mels, n_fft / 2 + 1], the band index innermost
    ggml_tensor* window = nullptr;          // [win_length]
    ggml_tensor* dense_0_weight = nullptr;  // [num_mel_bins, h]
    ggml_tensor* dense_0_bias = nullptr;    // [h]
    ggml_tensor* conv_0_weight = nullptr;   // [sub_kernel, h, h]
    ggml_tensor* conv_0_bias = nullptr;     // [h]
    ggml_tensor* conv_1_weight = nullptr;   // [sub_kernel, h, sub_channels]
    ggml_tensor* conv_1_bias = nullptr;     // [sub_channels]
    ggml_tensor* dense_1_weight = nullptr;  // [sub_channels, h]
    ggml_tensor* dense_1_bias = nullptr;    // [h]
    std::vector<MedAsrBlockWeights> blocks;
    ggml_tensor* out_norm = nullptr;    // [h]
    ggml_tensor* ctc_weight = nullptr;  // [1, h, vocab_size]
    ggml_tensor* ctc_bias = nullptr;    // [vocab_size]
};

// Binds the catalogue from the weight context, and each block's four
// batch-norm statistics into `batch_norms` (one entry per block). The block
// count is checked against the blocks the file holds before the lists are
// sized. AURALIS_STATUS_GGUF_LOAD_ERROR at the first tensor that is missing
// or does not fit (logged).
auralis_status medasr_weights(ggml_context* ctx, const MedAsrHparams& hp, MedAsrWeights& w,
                              std::vector<BatchNormTensors>& batch_norms);

}  // namespace auralis::medasr
