/*
 * Looks up the weights of one encoder or decoder layer by name, with the types and the shape each
 * must have, and stores them in the block's pointers. Each function is one chain of &&, so it
 * stops at the first tensor that fails and leaves the pointers after it as they were. A block is
 * therefore usable only after a true result.
 */
#include "family/moonshine/moonshine_block_weights.h"

namespace auralis {

bool bind_moonshine_encoder_block(Binder& bind, int layer, int64_t e, int64_t inner, int64_t f,
                                  MoonshineEncoderBlock& b) {
    const char* p = "enc.blocks.";
    // Shapes are in ggml order, input size first: q, k and v take e values to inner, and attn.out
    // takes inner back to e, so the result can be added to the layer's input even when the two
    // differ.
    return bind.formatted(b.norm_attn_w, p, layer, "norm_attn.weight", kVectorTypes, {e}) &&
           bind.formatted(b.attn_q_w, p, layer, "attn.q.weight", kMatrixTypes, {e, inner}) &&
           bind.formatted(b.attn_k_w, p, layer, "attn.k.weight", kMatrixTypes, {e, inner}) &&
           bind.formatted(b.attn_v_w, p, layer, "attn.v.weight", kMatrixTypes, {e, inner}) &&
           bind.formatted(b.attn_out_w, p, layer, "attn.out.weight", kMatrixTypes, {inner, e}) &&
           bind.formatted(b.norm_ffn_w, p, layer, "norm_ffn.weight", kVectorTypes, {e}) &&
           bind.formatted(b.ffn_fc1_w, p, layer, "ffn.fc1.weight", kMatrixTypes, {e, f}) &&
           bind.formatted(b.ffn_fc1_b, p, layer, "ffn.fc1.bias", kVectorTypes, {f}) &&
           bind.formatted(b.ffn_fc2_w, p, layer, "ffn.fc2.weight", kMatrixTypes, {f, e}) &&
           bind.formatted(b.ffn_fc2_b, p, layer, "ffn.fc2.bias", kVectorTypes, {e});
}

bool bind_moonshine_decoder_block(Binder& bind, int layer, int64_t d, int64_t f, MoonshineDecoderBlock& b) {
    const char* p = "dec.blocks.";
    // ffn.fc1 gives f values and f gates, and gating leaves f products, which is why ffn.fc2 reads
    // f and not 2 * f. With d = 4 and f = 8, fc1 is {4, 16} and fc2 is {8, 4}.
    return bind.formatted(b.norm_self_w, p, layer, "norm_self.weight", kVectorTypes, {d}) &&
           bind.formatted(b.self_q_w, p, layer, "self_attn.q.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.self_k_w, p, layer, "self_attn.k.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.self_v_w, p, layer, "self_attn.v.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.self_out_w, p, layer, "self_attn.out.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.norm_cross_w, p, layer, "norm_cross.weight", kVectorTypes, {d}) &&
           bind.formatted(b.cross_q_w, p, layer, "cross_attn.q.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.cross_k_w, p, layer, "cross_attn.k.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.cross_v_w, p, layer, "cross_attn.v.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.cross_out_w, p, layer, "cross_attn.out.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.norm_ffn_w, p, layer, "norm_ffn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.ffn_fc1_w, p, layer, "ffn.fc1.weight", kMatrixTypes, {d, 2 * f}) &&
           bind.formatted(b.ffn_fc1_b, p, layer, "ffn.fc1.bias", kVectorTypes, {2 * f}) &&
           bind.formatted(b.ffn_fc2_w, p, layer, "ffn.fc2.weight", kMatrixTypes, {f, d}) &&
           bind.formatted(b.ffn_fc2_b, p, layer, "ffn.fc2.bias", kVectorTypes, {d});
}

}  // namespace auralis
