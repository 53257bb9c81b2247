// The tensor catalogue of a GigaAM file: the front end's window and
// filterbank, the two-stage convolutional pre-encoder, the conformer blocks
// and the tensors of the model's head (the LSTM predictor and joint network
// of an RNN-T file, or the projection of a CTC file), each bound and checked
// for type and shape at load.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/gigaam/gigaam_hparams.h"
#include "auralis.h"
#include "blocks/conformer/conformer_records.h"

namespace auralis::gigaam {

// One predictor LSTM layer; the gate order is input, forget, cell, output.
struct GigaamLstmLayer {
    ggml_tensor* wx = nullptr;    // [pred_hidden, 4 * pred_hidden]
    ggml_tensor* wh = nullptr;    // [pred_hidden, 4 * pred_hidden]
    ggml_tensor* bias = nullptr;  // [4 * pred_hidden], one combined gate bias
};

struct GigaamWeights {
    ggml_tensor* mel_filterbank = nullptr;  // [n_fft / 2 + 1, num_mels]
    ggml_tensor* window = nullptr;          // [win_length]
    ggml_tensor* conv0_weight = nullptr;    // [subs_kernel_size, feat_in, d_model]
    ggml_tensor* conv0_bias = nullptr;      // [d_model]
    ggml_tensor* conv2_weight = nullptr;    // [subs_kernel_size, d_model, d_model]
    ggml_tensor* conv2_bias = nullptr;      // [d_model]
    // The layer-norm slots of the conv module hold conv.ln; the relative
    // position and batch-norm slots stay empty.
    std::vector<ConformerLayerWeights> blocks;
    // RNN-T only.
    ggml_tensor* embedding = nullptr;  // [pred_hidden, pred_vocab]
    std::vector<GigaamLstmLayer> lstm;
    ggml_tensor* joint_enc_weight = nullptr;   // [d_model, joint_hidden]
    ggml_tensor* joint_enc_bias = nullptr;     // [joint_hidden]
    ggml_tensor* joint_pred_weight = nullptr;  // [pred_hidden, joint_hidden]
    ggml_tensor* joint_pred_bias = nullptr;    // [joint_hidden]
    ggml_tensor* joint_out_weight = nullptr;   // [joint_hidden, num_classes]
    ggml_tensor* joint_out_bias = nullptr;     // [num_classes]
    // CTC only.
    ggml_tensor* ctc_weight = nullptr;  // [1, d_model, head_num_classes]
    ggml_tensor* ctc_bias = nullptr;    // [head_num_classes]
};

// Binds the catalogue in order: front end, pre-encoder, blocks, then the
// head of the model's kind. The block and predictor layer counts are checked
// against the layers the file holds before the lists are sized.
// AURALIS_STATUS_GGUF_LOAD_ERROR at the first tensor that is missing or does
// not fit (logged).
auralis_status gigaam_weights(ggml_context* ctx, const GigaamHparams& hp, GigaamWeights& w);

}  // namespace auralis::gigaam
