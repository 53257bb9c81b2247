// The MedASR encoder graph: frame-major log-mel features of one clip or of
// a padded batch, the subsampling chain, the conformer blocks, a final
// layer norm and the CTC projection to one row of logits per encoder frame.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/medasr/medasr_hparams.h"
#include "arch/medasr/medasr_weights.h"

namespace auralis::medasr {

// The graph's inputs, its outputs and the intermediate values named for the
// dumps; every member is null until built.
struct MedAsrEncoderGraph {
    ggml_tensor* mel = nullptr;                  // "mel.in" F32 [num_mels, T, 1, B]
    ggml_tensor* positions = nullptr;            // "enc.positions" I32 [T']
    std::vector<ggml_tensor*> batch_norm_scale;  // "enc.block.%d.conv_bn.scale" F32 [hidden], per block
    std::vector<ggml_tensor*> batch_norm_shift;  // "enc.block.%d.conv_bn.bias" F32 [hidden], per block
    ggml_tensor* attn_pad_mask = nullptr;        // "enc.attn_pad_mask" F32 [T', 1, 1, B], padded batches only
    ggml_tensor* conv_pad_mask = nullptr;        // "enc.conv_pad_mask" F32 [T', 1, B, 1], padded batches only
    ggml_tensor* logits_raw = nullptr;           // "enc.ctc_logits.raw" F32 [vocab_size, T', B]
    ggml_cgraph* graph = nullptr;
    ggml_tensor* subsampling_out = nullptr;  // [hidden, T', B]
    ggml_tensor* post_ff1 = nullptr;         // block 0's intermediate results
    ggml_tensor* post_attn = nullptr;
    ggml_tensor* post_conv = nullptr;
    ggml_tensor* post_ff2 = nullptr;
    std::vector<ggml_tensor*> block_out;  // every block's output
    ggml_tensor* out_norm = nullptr;      // "enc.out_norm.out" [hidden, T', B]
    ggml_tensor* logits = nullptr;        // "enc.ctc_logits" [T', vocab_size, B]

    bool usable() const { return graph != nullptr && mel != nullptr && logits_raw != nullptr; }
};

// Builds the graph for B clips of T mel frames (padded to T); the padding
// masks only when `padded` is set and B > 1. The pointwise convolutions
// follow the backend named `backend_name`. A failure logs one line and
// leaves the record unusable.
MedAsrEncoderGraph medasr_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHparams& hp,
                                        int32_t frames, const char* backend_name, int32_t batch, bool padded);

// The named intermediate values of a computed graph, written as dumps when
// dumping is on.
void medasr_dump_stages(const MedAsrEncoderGraph& g);

}  // namespace auralis::medasr
