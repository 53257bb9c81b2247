// The tensor catalogue of a Granite 5 CTC file: the input projection, the
// CTC head and its self-conditioning bypass, the conformer blocks and the
// front end's filterbank and window, each bound and checked for type and
// shape at load.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/granite5_ctc/granite5_ctc_hparams.h"
#include "auralis.h"
#include "blocks/granite_conformer/granite_block_weights.h"

namespace auralis::granite5_ctc {

struct Granite5CtcWeights {
    ggml_tensor* input_linear_weight = nullptr;  // [input_dim, hidden]
    ggml_tensor* input_linear_bias = nullptr;    // [hidden]
    ggml_tensor* ctc_proj_weight = nullptr;      // [hidden, output_dim]
    ggml_tensor* ctc_proj_bias = nullptr;        // [output_dim]
    ggml_tensor* ctc_bypass_weight = nullptr;    // [output_dim, hidden]
    ggml_tensor* ctc_bypass_bias = nullptr;      // [hidden]
    std::vector<GraniteBlockWeights> blocks;     // n_layers
    ggml_tensor* mel_filterbank = nullptr;       // [n_fft / 2 + 1, num_mels]
    ggml_tensor* window = nullptr;               // [win_length]
};

// Binds every tensor of the catalogue from the weight context; the block
// count is checked against the blocks the file holds before the list is
// sized. AURALIS_STATUS_GGUF_LOAD_ERROR at the first tensor that is missing
// or does not fit (logged).
auralis_status granite5_ctc_weights(ggml_context* ctx, const Granite5CtcHparams& hp, Granite5CtcWeights& w);

}  // namespace auralis::granite5_ctc
