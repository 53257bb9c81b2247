/*
 * Fills FunAsrNanoWeights by looking up tensors by name and checking them against type sets and
 * shapes derived from the hyperparameters. One Binder passes through encoder, adaptor and decoder,
 * and the chained conditions stop at the first mismatch. Block lists are sized after their count
 * is confirmed, and tensors are then bound straight into the list elements. The fields are plain
 * pointers into the ggml context, which must therefore outlive them.
 */
#include "arch/funasr_nano/funasr_nano_weights.h"

#include "runtime/tensor_binding.h"

namespace auralis::funasr_nano {

namespace {

// The values are matched by position, so their order has to follow the fields of SanmEncoderShape.
SanmEncoderShape encoder_shape(const EncoderHparams& e) {
    return {e.d_input, e.d_model, e.d_ff, e.kernel_size, e.n_blocks, e.tp_blocks};
}

// Shapes are innermost extent first, so a weight reads {input, output} and its bias has the output
// extent. With dimensions 512, 2048 and 1024 the weights are {512, 2048} and {2048, 1024}.
bool bind_adaptor_linears(Binder& bind, const AdaptorHparams& a, FunAsrNanoWeights& w) {
    return bind(w.linear1_weight, "adaptor.linear1.weight", kMatrixTypes, {a.encoder_dim, a.pre_ffn_dim}) &&
           bind(w.linear1_bias, "adaptor.linear1.bias", kVectorTypes, {a.pre_ffn_dim}) &&
           bind(w.linear2_weight, "adaptor.linear2.weight", kMatrixTypes, {a.pre_ffn_dim, a.llm_dim}) &&
           bind(w.linear2_bias, "adaptor.linear2.bias", kVectorTypes, {a.llm_dim});
}

bool bind_adaptor_block(Binder& bind, int i, const AdaptorHparams& a, AdaptorBlockWeights& b) {
    // The attention projections are square in d, and only the feed-forward pair widens to f and
    // returns. The head count appears in none of these shapes, so binding does not check it.
    const int64_t d = a.llm_dim, f = a.block_ffn_dim;
    const char* p = "adaptor.blocks.";
    return bind.formatted(b.norm_attn_weight, p, i, "norm_attn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.norm_attn_bias, p, i, "norm_attn.bias", kVectorTypes, {d}) &&
           bind.formatted(b.q_weight, p, i, "attn.q.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.q_bias, p, i, "attn.q.bias", kVectorTypes, {d}) &&
           bind.formatted(b.k_weight, p, i, "attn.k.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.k_bias, p, i, "attn.k.bias", kVectorTypes, {d}) &&
           bind.formatted(b.v_weight, p, i, "attn.v.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.v_bias, p, i, "attn.v.bias", kVectorTypes, {d}) &&
           bind.formatted(b.out_weight, p, i, "attn.out.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.out_bias, p, i, "attn.out.bias", kVectorTypes, {d}) &&
           bind.formatted(b.norm_ffn_weight, p, i, "norm_ffn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.norm_ffn_bias, p, i, "norm_ffn.bias", kVectorTypes, {d}) &&
           bind.formatted(b.fc1_weight, p, i, "ffn.fc1.weight", kMatrixTypes, {d, f}) &&
           bind.formatted(b.fc1_bias, p, i, "ffn.fc1.bias", kVectorTypes, {f}) &&
           bind.formatted(b.fc2_weight, p, i, "ffn.fc2.weight", kMatrixTypes, {f, d}) &&
           bind.formatted(b.fc2_bias, p, i, "ffn.fc2.bias", kVectorTypes, {d});
}

bool bind_adaptor(Binder& bind, const AdaptorHparams& a, FunAsrNanoWeights& w) {
    if (!bind_adaptor_linears(bind, a, w) || !bind.layers_present("stt.funasr_nano.adaptor.n_blocks", a.n_blocks,
                                                                  "adaptor.blocks.", ".attn.q.weight", "adaptor")) {
        return false;
    }
    // Replaces whatever the list held, so each block starts with null pointers before its tensors
    // are bound.
    w.adaptor_blocks.assign(size_t(a.n_blocks), {});
    for (int i = 0; i < a.n_blocks; ++i) {
        if (!bind_adaptor_block(bind, i, a, w.adaptor_blocks[size_t(i)])) return false;
    }
    return true;
}

bool bind_decoder(Binder& bind, const DecoderHparams& d, FunAsrNanoWeights& w) {
    if (!bind_lm_token_embedding(bind, "dec.token_embd.weight", d.hidden_size, d.vocab_size, w.token_embd) ||
        !bind.layers_present("stt.funasr_nano.decoder.n_layers", d.n_layers, "dec.layers.", ".norm_attn.weight",
                             "decoder")) {
        return false;
    }
    // One shape serves all decoder layers. Query heads and key/value heads are given separately,
    // since the key and value projections may be narrower than the query's.
    const LmLayerShape shape{d.hidden_size, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate_size};
    w.layers.assign(size_t(d.n_layers), {});
    for (int i = 0; i < d.n_layers; ++i) {
        if (!bind_lm_layer(bind, "dec.layers.", i, shape, w.layers[size_t(i)])) return false;
    }
    return bind(w.output_norm, "dec.output_norm.weight", kVectorTypes, {d.hidden_size});
}

}  // namespace

auralis_status funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHparams& hp, FunAsrNanoWeights& out) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kLogPrefix);
    // On failure the tensors bound before the mismatch keep their pointers, so out is complete
    // only when the status is OK.
    const bool bound = bind_sanm_encoder(bind, "stt.funasr_nano.encoder.", encoder_shape(hp.encoder), out.encoder) &&
                       bind_adaptor(bind, hp.adaptor, out) && bind_decoder(bind, hp.decoder, out);
    return bound ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::funasr_nano
