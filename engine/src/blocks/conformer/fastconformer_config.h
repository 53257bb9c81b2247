// The geometry of a FastConformer encoder (convolutional subsampling by 8,
// conformer blocks with relative-position attention), as an architecture's
// loader fills it from its own keys. Every architecture that builds this
// encoder (Parakeet, Sortformer, Canary, Cohere, Canary-Qwen) fills one and
// hands it to the shared binders and graph builder.
#pragma once

#include <cstdint>

#include "blocks/conformer/conformer_records.h"

namespace auralis {

// How the encoder's attention is limited.
enum class AttContextStyle : int32_t {
    kRegular = 0,               // att_context_left/right frames around each query (-1: unlimited)
    kChunkedLimited = 1,        // chunks of att_context_right + 1 frames seeing their left chunks
    kChunkedLimitedWithRc = 2,  // the chunked form of the streaming menus
};

// How the padding of a clip is kept out of the encoder.
enum class LengthMasking : int32_t {
    // A single clip is not masked; a padded batch still masks each clip's
    // padding.
    kNone = 0,
    // The clip's own length (samples / hop) masks its padding in the
    // attention and the convolution, and after every subsampling stage.
    kKestrel = 1,
    // The same in the attention and the convolution; the subsampling masks
    // by the extent each stage computes from the mel frames instead.
    kTransformers = 2,
};

struct FastConformerConfig {
    const char* arch = "conformer";  // leads the builders' messages ("<arch> encoder: ...")
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;  // 8 is the only factor built
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;  // the linear and convolution layers carry biases
    bool xscaling = false;  // the subsampled frames are scaled by sqrt(d_model)
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    AttContextStyle att_context_style = AttContextStyle::kRegular;
    int32_t conv_context_left = -1;  // both >= 0: the depthwise convolution's own padding
    int32_t conv_context_right = -1;
    ConvNorm conv_norm_type = ConvNorm::kBatchNorm;
    LengthMasking length_masking = LengthMasking::kNone;
    int32_t num_mels = 0;  // mel bands of the input features
};

// The frequency extent after the three stride-2 subsampling stages.
int64_t subsampled_mels(const FastConformerConfig& config);

}  // namespace auralis
