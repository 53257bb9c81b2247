// The GigaAM encoder graph: log-mel features [T, n_mels, B] through a
// two-stage convolutional pre-encoder that subsamples time by 4 and the
// macaron conformer blocks with rotary self-attention, to encoder states
// "rnnt.encoded" [d_model, T', B] (T' = ceil(T / 4)) whatever the head. One
// clip, or a batch padded to its longest clip with padding masks when the
// lengths differ.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam_hparams.h"
#include "arch/gigaam/gigaam_weights.h"

namespace auralis::gigaam {

// The graph's inputs, outputs and named stages; every member is null (or -1)
// until built.
struct GigaamEncoderGraph {
    ggml_tensor* mel_in = nullptr;         // "mel.in" F32 [T, n_mels, B]
    ggml_tensor* root = nullptr;           // what the graph was expanded from
    ggml_tensor* attn_pad_mask = nullptr;  // "enc.attn_pad_mask" F32 [T', 1, 1, B], masked batches
    ggml_tensor* conv_pad_mask = nullptr;  // "enc.conv_pad_mask" F32 [T', 1, B, 1], masked batches
    ggml_tensor* mask_s1 = nullptr;        // "enc.pre_encode.mask_s1" F32 [T1, 1, B], masked batches
    ggml_tensor* mask_s2 = nullptr;        // "enc.pre_encode.mask_s2" F32 [T', 1, B], masked batches
    ggml_tensor* subsample_out = nullptr;  // "enc.subsample.out" [d_model, T', B]
    ggml_tensor* positions = nullptr;      // "enc.positions" I32 [T'], when there are blocks
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_mid_out = nullptr;
    ggml_tensor* block_last_out = nullptr;
    ggml_tensor* enc_out = nullptr;  // "enc.out" [T', d_model, B], only while dumping
    ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [d_model, T', B], the output
    int32_t block_mid = -1;          // n_layers / 2 - 1
    int32_t block_last = -1;         // n_layers - 1
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_cgraph* graph = nullptr;

    bool usable() const { return mel_in != nullptr && root != nullptr && graph != nullptr; }
};

// Fused attention is taken on a backend whose name does not contain "CPU".
bool gigaam_uses_flash(const char* backend_name);

// Builds the graph for B clips of T mel frames on the backend named
// `backend_name`. `unequal` says that some clip is shorter than T: the
// padding masks are built only then, and only for B > 1. A failure logs one
// line and leaves the record unusable.
GigaamEncoderGraph gigaam_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHparams& hp,
                                        int32_t frames, const char* backend_name, int32_t batch, bool unequal);

// The named stages of a computed graph, written as dumps when dumping is on.
void gigaam_dump_stages(const GigaamEncoderGraph& g);

}  // namespace auralis::gigaam
