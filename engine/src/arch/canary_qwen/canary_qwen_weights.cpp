/*
 * Looks up the model's tensors by name in a loaded ggml context, checks their types and shapes
 * against the hyper-parameters, and stores the pointers in Weights. The encoder and single tensors
 * come first, then the decoder blocks in index order. The first failure ends the work, so the
 * result may be partly filled after an error.
 */
#include "arch/canary_qwen/canary_qwen_weights.h"

#include "base/log.h"
#include "runtime/tensor_binding.h"

namespace auralis::canary_qwen {

namespace {

// Queries and the attention output are square in the hidden width, while keys and values are kv
// wide because several query heads may share one key-value head: 8 such heads of 128 give kv =
// 1024. The shared record's gate_up is not bound here.
bool bind_decoder_block(Binder& bind, int i, const DecoderKeys& d, DecoderBlock& b) {
    // n_kv_heads is widened before the multiplication, so the product is formed in 64 bits.
    const int64_t e = d.hidden, dh = d.head_dim, ff = d.intermediate, kv = int64_t{d.n_kv_heads} * d.head_dim;
    const char* p = "dec.blocks.";
    LmBlockWeights& w = b.lm;
    const bool bound = bind.formatted(w.attn_norm, p, i, "norm_attn.weight", kVectorTypes, {e}) &&
                       bind.formatted(w.ffn_norm, p, i, "norm_ffn.weight", kVectorTypes, {e}) &&
                       bind.formatted(w.wq, p, i, "attn.q.weight", kMatrixTypes, {e, e}) &&
                       bind.formatted(w.wk, p, i, "attn.k.weight", kMatrixTypes, {e, kv}) &&
                       bind.formatted(w.wv, p, i, "attn.v.weight", kMatrixTypes, {e, kv}) &&
                       bind.formatted(w.wo, p, i, "attn.o.weight", kMatrixTypes, {e, e}) &&
                       bind.formatted(w.q_norm, p, i, "attn.q_norm.weight", kVectorTypes, {dh}) &&
                       bind.formatted(w.k_norm, p, i, "attn.k_norm.weight", kVectorTypes, {dh}) &&
                       bind.formatted(b.gate, p, i, "ffn.gate.weight", kMatrixTypes, {e, ff}) &&
                       bind.formatted(b.up, p, i, "ffn.up.weight", kMatrixTypes, {e, ff}) &&
                       bind.formatted(w.down, p, i, "ffn.down.weight", kMatrixTypes, {ff, e});
    if (!bound) return false;
    // Gate and up are packed into one tensor after the load, and a ggml tensor has a single type,
    // so a mixed pair is refused here. Both pointers are set by now, since a failed binding has
    // already returned.
    if (b.gate->type != b.up->type) {
        engine_log(kLogError, "%s: dec.blocks.%d ffn gate and up differ in type (%s vs %s)", kTag, i,
                   ggml_type_name(b.gate->type), ggml_type_name(b.up->type));
        return false;
    }
    return true;
}

}  // namespace

auralis_status weights(ggml_context* ctx, const Hparams& hp, Weights& out) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kTag);
    const DecoderKeys& d = hp.decoder;
    if (!bind_fastconformer(bind, encoder_config(hp), out, "stt.canary_qwen.encoder.n_layers") ||
        !bind(out.proj_w, "enc.proj.weight", kMatrixTypes, {hp.encoder.d_model, hp.output_dim}) ||
        !bind(out.proj_b, "enc.proj.bias", kVectorTypes, {hp.output_dim}) ||
        !bind(out.token_embd, "dec.token_embd.weight", kMatrixTypes, {d.hidden, d.vocab_size}) ||
        !bind(out.output_norm, "dec.output_norm.weight", kVectorTypes, {d.hidden}) ||
        !bind.layers_present("stt.canary_qwen.decoder.n_layers", d.n_layers, "dec.blocks.", ".norm_attn.weight",
                             "decoder")) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The vector is sized only after layers_present has accepted the count, and starts with null
    // pointers in every block.
    out.decoder.assign(size_t(d.n_layers), {});
    for (int i = 0; i < d.n_layers; ++i) {
        if (!bind_decoder_block(bind, i, d, out.decoder[size_t(i)])) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::canary_qwen
