// The ECAPA-TDNN network as one graph over a clip's T mel frames: the first
// TDNN layer over host-gathered frame windows, three SE-Res2Net blocks whose
// dilated convolutions run one product per tap over reflection-padded rows,
// multi-layer aggregation, attentive statistics pooling with global context,
// the embedding and the classifier.
#pragma once

#include <ggml.h>

#include "arch/ecapa_tdnn/ecapa_model.h"

namespace auralis::ecapa_tdnn {

inline constexpr int32_t kGraphNodes = 2048;

struct EcapaGraph {
    // Inputs.
    ggml_tensor* mel_im2col = nullptr;  // "fe.mel.im2col" [K0, T]
    ggml_tensor* reflect_idx[3] = {};   // "reflect.idx.%d" [T + 2 pad] I32
    ggml_tensor* chunk_ids = nullptr;   // "res2.chunk_ids" [8] I32: 0..7
    ggml_tensor* logits = nullptr;      // "cls.logits_raw" [L]
    // Named intermediates, dumped in this order when dumping is on (null
    // when not built).
    ggml_tensor* named[13] = {};
    ggml_cgraph* graph = nullptr;
};

void ecapa_tdnn_build_graph(EcapaGraph* out, ggml_context* ctx, const Model& model, int32_t frames);

}  // namespace auralis::ecapa_tdnn
