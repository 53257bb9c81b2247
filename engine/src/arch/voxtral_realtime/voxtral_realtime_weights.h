// The tensor catalogue of a Voxtral Realtime model file: the encoder's two
// causal convolutions, its layers and final norm, the two-layer projector,
// the decoder's token embedding (also its output head), its layers with
// their time-conditioning networks, the output norm and the inverse
// frequencies of the time embedding.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_hparams.h"
#include "auralis.h"

namespace auralis::voxtral_realtime {

struct EncoderLayerWeights {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_q_b = nullptr;
    ggml_tensor* attn_k_w = nullptr;  // no bias
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_v_b = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* ffn_gate_w = nullptr;
    ggml_tensor* ffn_up_w = nullptr;
    ggml_tensor* ffn_down_w = nullptr;
    ggml_tensor* ffn_down_b = nullptr;
};

struct DecoderLayerWeights {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_o_w = nullptr;
    ggml_tensor* ffn_gate_w = nullptr;
    ggml_tensor* ffn_up_w = nullptr;
    ggml_tensor* ffn_down_w = nullptr;
    ggml_tensor* ffn_gate_up_w = nullptr;   // [hidden, 2 * intermediate], set by pack_gate_up after the load
    ggml_tensor* ada_linear_1_w = nullptr;  // [hidden, ada_hidden]
    ggml_tensor* ada_linear_2_w = nullptr;  // [ada_hidden, hidden]
};

struct Weights {
    ggml_tensor* conv0_w = nullptr;  // [3, mels, d_model]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;  // [3, d_model, d_model]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* final_norm_w = nullptr;
    std::vector<EncoderLayerWeights> encoder;
    ggml_tensor* proj_linear_1_w = nullptr;  // [d_model * downsample, hidden]
    ggml_tensor* proj_linear_2_w = nullptr;  // [hidden, hidden]
    ggml_tensor* token_embd_w = nullptr;     // [hidden, vocab]: embedding and tied head
    std::vector<DecoderLayerWeights> decoder;
    ggml_tensor* output_norm_w = nullptr;
    ggml_tensor* time_inv_freq = nullptr;  // [embed_dim / 2]
};

// Binds every tensor in catalogue order once the layer counts are known to
// be present in the file. 1 without a context; 4 after the line naming the
// first tensor that is missing or does not fit.
auralis_status weights(ggml_context* ctx, const Hparams& hp, Weights& out);

}  // namespace auralis::voxtral_realtime
