// The transformer blocks of a Moonshine model file and their binding: the
// same names in every architecture of the family (an encoder's attention may
// be narrower than its width).
#pragma once

#include <cstdint>

#include "family/moonshine/moonshine_decoder_graphs.h"
#include "runtime/tensor_binding.h"

namespace auralis {

struct MoonshineEncoderBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* ffn_fc1_w = nullptr;
    ggml_tensor* ffn_fc1_b = nullptr;
    ggml_tensor* ffn_fc2_w = nullptr;
    ggml_tensor* ffn_fc2_b = nullptr;
};

// enc.blocks.<layer>.*: width e, attention of `inner` values, feed-forward
// of f.
bool bind_moonshine_encoder_block(Binder& bind, int layer, int64_t e, int64_t inner, int64_t f,
                                  MoonshineEncoderBlock& b);

// dec.blocks.<layer>.*: width d, gated feed-forward of inner width f; false
// after the binder's line for the first tensor that does not fit.
bool bind_moonshine_decoder_block(Binder& bind, int layer, int64_t d, int64_t f, MoonshineDecoderBlock& b);

}  // namespace auralis
