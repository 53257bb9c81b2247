// Host float copies of the GigaAM head, which the decoders evaluate in plain
// loops on the calling thread: the LSTM predictor and the joint network of an
// RNN-T model, or the projection of a CTC model. Matrices are row-major: row
// i holds the weights that produce output i.
#pragma once

#include <vector>

#include "arch/gigaam/gigaam_hparams.h"
#include "arch/gigaam/gigaam_weights.h"
#include "auralis.h"

namespace auralis::gigaam {

struct GigaamHostLstm {
    std::vector<float> wx;    // 4H rows of H
    std::vector<float> wh;    // 4H rows of H
    std::vector<float> bias;  // 4H
};

struct GigaamHostHead {
    std::vector<float> embedding;  // pred_vocab rows of H
    std::vector<GigaamHostLstm> lstm;
    std::vector<float> joint_enc_weight;  // J rows of d_model
    std::vector<float> joint_enc_bias;
    std::vector<float> joint_pred_weight;  // J rows of H
    std::vector<float> joint_pred_bias;
    std::vector<float> joint_out_weight;  // V rows of J
    std::vector<float> joint_out_bias;
    std::vector<float> ctc_weight;  // V rows of d_model
    std::vector<float> ctc_bias;
};

// Copies the tensors of the model's head kind once their data is loaded;
// only those vectors are filled. AURALIS_STATUS_GGUF_LOAD_ERROR when a tensor
// cannot be read back as floats (logged).
auralis_status gigaam_host_head_load(const GigaamWeights& w, const GigaamHparams& hp, GigaamHostHead& head);

}  // namespace auralis::gigaam
