// The Granite NAR projector: the captured encoder layers, each layer-normed
// and joined, projected to the projector's width and cut into windows of
// prj_block_size frames. In every window a stack of cross-attention blocks
// lets prj_block_size / prj_downsample_rate queries (average-pooled frames
// plus learned queries) attend to the window's frames plus learned window
// positions; the queries become the text model's audio embeddings.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/granite_nar/granite_nar_hparams.h"
#include "arch/granite_nar/granite_nar_weights.h"

namespace auralis::granite_nar {

struct GraniteNarProjectorGraph {
    ggml_tensor* enc_in = nullptr;       // "proj.enc_in" F32 [E × N, T]
    ggml_tensor* t_pad_zero = nullptr;   // "proj.t_pad_zero" F32 [P, pad], only when pad > 0
    ggml_tensor* qformer_out = nullptr;  // "proj.qformer.out" [P, Q, nw]
    ggml_tensor* out = nullptr;          // "proj.out" [prj_llm_dim, Q × nw], window-major
    ggml_cgraph* graph = nullptr;
    int32_t windows = 0;     // nw
    int32_t embeddings = 0;  // Q × nw
    int32_t pad = 0;

    bool usable() const { return graph != nullptr && out != nullptr; }
};

// The graph over T encoder frames. A width that the heads do not divide logs
// one line and leaves the record without a graph.
GraniteNarProjectorGraph granite_nar_projector_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                                     const GraniteNarHparams& hp, int32_t frames);

}  // namespace auralis::granite_nar
