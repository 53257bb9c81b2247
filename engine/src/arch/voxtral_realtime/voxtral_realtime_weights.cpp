/*
 * Fills Weights with pointers to the tensors of a loaded ggml context, looked up by name with the
 * types and shapes that the hyperparameters call for. weights first checks the layer counts, then
 * binds the convolution front, the encoder layers, the projector and embedding, the decoder layers
 * and the last two tensors. The binds are chained with &&, so the first failure stops the work and
 * leaves the output partly filled. The structs hold plain pointers, so the context has to outlive
 * them.
 */
#include "arch/voxtral_realtime/voxtral_realtime_weights.h"

#include "base/log.h"
#include "runtime/tensor_binding.h"

namespace auralis::voxtral_realtime {

namespace {

// Shapes are in ggml order, fastest dimension first: a kernel is {width, input channels, output
// channels}, and its bias has one value per output channel.
bool bind_encoder_front(Binder& bind, const Hparams& h, Weights& w) {
    const int64_t e = h.encoder.d_model, m = h.encoder.num_mel_bins;
    return bind(w.conv0_w, "enc.conv.0.weight", kKernelTypes, {3, m, e}) &&
           bind(w.conv0_b, "enc.conv.0.bias", kVectorTypes, {e}) &&
           bind(w.conv1_w, "enc.conv.1.weight", kKernelTypes, {3, e, e}) &&
           bind(w.conv1_b, "enc.conv.1.bias", kVectorTypes, {e}) &&
           bind(w.final_norm_w, "enc.final_norm.weight", kVectorTypes, {e});
}

// Reads both tensors, so it may run only after the two binds have succeeded; the && chains of the
// layer functions see to that. For the decoder, the gate and up weights later share one packed
// tensor, which can have only one type.
bool same_type(const ggml_tensor* gate, const ggml_tensor* up, const char* side, int layer) {
    if (gate->type == up->type) return true;
    engine_log(kLogError, "voxtral_realtime: %s ffn gate/up dtype mismatch at layer %d", side, layer);
    return false;
}

bool bind_encoder_layer(Binder& bind, int i, const Hparams& h, EncoderLayerWeights& b) {
    const int64_t e = h.encoder.d_model, f = h.encoder.ffn_dim;
    // The attention width comes from the heads and need not equal d_model: 4 heads of 8 give a =
    // 32 for any e. Query, key and value therefore map e to a, and the output maps a back to e.
    // Widening before the product keeps it from overflowing 32 bits.
    const int64_t a = int64_t{h.encoder.n_heads} * h.encoder.head_dim;
    const char* p = "enc.blocks.";
    return bind.formatted(b.norm_attn_w, p, i, "norm_attn.weight", kVectorTypes, {e}) &&
           bind.formatted(b.attn_q_w, p, i, "attn.q.weight", kMatrixTypes, {e, a}) &&
           bind.formatted(b.attn_q_b, p, i, "attn.q.bias", kVectorTypes, {a}) &&
           bind.formatted(b.attn_k_w, p, i, "attn.k.weight", kMatrixTypes, {e, a}) &&
           bind.formatted(b.attn_v_w, p, i, "attn.v.weight", kMatrixTypes, {e, a}) &&
           bind.formatted(b.attn_v_b, p, i, "attn.v.bias", kVectorTypes, {a}) &&
           bind.formatted(b.attn_out_w, p, i, "attn.out.weight", kMatrixTypes, {a, e}) &&
           bind.formatted(b.attn_out_b, p, i, "attn.out.bias", kVectorTypes, {e}) &&
           bind.formatted(b.norm_ffn_w, p, i, "norm_ffn.weight", kVectorTypes, {e}) &&
           bind.formatted(b.ffn_gate_w, p, i, "ffn.gate.weight", kMatrixTypes, {e, f}) &&
           bind.formatted(b.ffn_up_w, p, i, "ffn.up.weight", kMatrixTypes, {e, f}) &&
           bind.formatted(b.ffn_down_w, p, i, "ffn.down.weight", kMatrixTypes, {f, e}) &&
           same_type(b.ffn_gate_w, b.ffn_up_w, "enc", i) &&
           bind.formatted(b.ffn_down_b, p, i, "ffn.down.bias", kVectorTypes, {e});
}

bool bind_projector_and_embedding(Binder& bind, const Hparams& h, Weights& w) {
    // The first projector matrix takes input_dim values and gives the decoder's hidden size, so
    // the second is square and its result has the same width as a token embedding row.
    const int64_t p = h.projector.input_dim, hidden = h.decoder.hidden_size;
    return bind(w.proj_linear_1_w, "proj.linear_1.weight", kMatrixTypes, {p, hidden}) &&
           bind(w.proj_linear_2_w, "proj.linear_2.weight", kMatrixTypes, {hidden, hidden}) &&
           bind(w.token_embd_w, "dec.token_embd.weight", kMatrixTypes, {hidden, h.decoder.vocab_size});
}

bool bind_decoder_layer(Binder& bind, int i, const Hparams& h, DecoderLayerWeights& b) {
    const DecoderHparams& d = h.decoder;
    const int64_t hidden = d.hidden_size, ff = d.intermediate_size, ada = h.time.ada_hidden;
    // Keys and values may have fewer heads than queries: with 4 heads, 2 key/value heads and
    // head_dim 8, q is 32 and kv is 16. The ada matrices go from hidden to ada_hidden and back,
    // which gives ada_outputs the hidden values per layer that fit a row of scale_all.
    const int64_t q = int64_t{d.n_heads} * d.head_dim, kv = int64_t{d.n_kv_heads} * d.head_dim;
    const char* p = "dec.blocks.";
    return bind.formatted(b.norm_attn_w, p, i, "norm_attn.weight", kVectorTypes, {hidden}) &&
           bind.formatted(b.norm_ffn_w, p, i, "norm_ffn.weight", kVectorTypes, {hidden}) &&
           bind.formatted(b.attn_q_w, p, i, "attn.q.weight", kMatrixTypes, {hidden, q}) &&
           bind.formatted(b.attn_k_w, p, i, "attn.k.weight", kMatrixTypes, {hidden, kv}) &&
           bind.formatted(b.attn_v_w, p, i, "attn.v.weight", kMatrixTypes, {hidden, kv}) &&
           bind.formatted(b.attn_o_w, p, i, "attn.o.weight", kMatrixTypes, {q, hidden}) &&
           bind.formatted(b.ffn_gate_w, p, i, "ffn.gate.weight", kMatrixTypes, {hidden, ff}) &&
           bind.formatted(b.ffn_up_w, p, i, "ffn.up.weight", kMatrixTypes, {hidden, ff}) &&
           bind.formatted(b.ffn_down_w, p, i, "ffn.down.weight", kMatrixTypes, {ff, hidden}) &&
           same_type(b.ffn_gate_w, b.ffn_up_w, "dec", i) &&
           bind.formatted(b.ada_linear_1_w, p, i, "ada.linear_1.weight", kMatrixTypes, {hidden, ada}) &&
           bind.formatted(b.ada_linear_2_w, p, i, "ada.linear_2.weight", kMatrixTypes, {ada, hidden});
}

// The attention norm stands in for a whole layer here; the other tensors of a layer are checked
// when it is bound.
bool layers_in_file(const Binder& bind, const Hparams& h) {
    return bind.layers_present("stt.voxtral_realtime.encoder.n_layers", h.encoder.n_layers, "enc.blocks.",
                               ".norm_attn.weight", "encoder") &&
           bind.layers_present("stt.voxtral_realtime.decoder.n_layers", h.decoder.n_layers, "dec.blocks.",
                               ".norm_attn.weight", "decoder");
}

}  // namespace

auralis_status weights(ggml_context* ctx, const Hparams& hp, Weights& out) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kLogPrefix);
    if (!layers_in_file(bind, hp) || !bind_encoder_front(bind, hp, out)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // Sized before the loop because each bind writes into an existing element. assign also
    // replaces old entries, so binding into a used Weights keeps no stale layer pointers, and
    // ffn_gate_up_w starts as null.
    out.encoder.assign(size_t(hp.encoder.n_layers), {});
    for (int i = 0; i < hp.encoder.n_layers; ++i) {
        if (!bind_encoder_layer(bind, i, hp, out.encoder[size_t(i)])) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!bind_projector_and_embedding(bind, hp, out)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    out.decoder.assign(size_t(hp.decoder.n_layers), {});
    for (int i = 0; i < hp.decoder.n_layers; ++i) {
        if (!bind_decoder_layer(bind, i, hp, out.decoder[size_t(i)])) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // One frequency serves a cosine and a sine, so an embed_dim of 8 needs 4 of them.
    // time_embedding lays them out over hidden_size / 2 slots, so the two counts agree when
    // embed_dim equals hidden_size.
    const int64_t half = hp.time.embed_dim / 2;
    return bind(out.output_norm_w, "dec.output_norm.weight", kVectorTypes, {hp.decoder.hidden_size}) &&
                   bind(out.time_inv_freq, "dec.time_embed.inv_freq", kVectorTypes, {half})
               ? AURALIS_STATUS_OK
               : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::voxtral_realtime
