// The tensor catalogue of a SenseVoice file: the CMVN vectors, the prefix
// embedding table, the SAN-M encoder stack with its tp stack, and the CTC
// head, each bound and checked for type and shape at load.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/sensevoice/sensevoice_hparams.h"
#include "auralis.h"
#include "blocks/sanm/sanm_encoder.h"

namespace auralis {

struct SenseVoiceWeights {
    ggml_tensor* cmvn_shift = nullptr;    // [d_input]
    ggml_tensor* cmvn_scale = nullptr;    // [d_input]
    ggml_tensor* prefix_table = nullptr;  // [d_input, 16]
    SanmEncoderWeights encoder;
    ggml_tensor* ctc_weight = nullptr;  // [d_model, vocab_size]
    ggml_tensor* ctc_bias = nullptr;    // [vocab_size]
};

// Binds every tensor of the catalogue from the weight context. The block
// counts are checked against the blocks the file holds before the lists are
// sized. AURALIS_STATUS_GGUF_LOAD_ERROR at the first tensor that is missing
// or does not fit (logged).
auralis_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHparams& hp, SenseVoiceWeights& w);

}  // namespace auralis
