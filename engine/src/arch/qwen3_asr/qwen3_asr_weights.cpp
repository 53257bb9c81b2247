/*
 * Connects the named tensors of a loaded model file to the fields of Weights, checking type and
 * shape against the hyperparameters on the way. weights() first confirms that the file holds the
 * layer counts the hyperparameters announce, then binds the convolutions, encoder layers, encoder
 * tail, token embedding, decoder layers and output norm. The helpers chain their binds with &&, so
 * the first failure ends the whole load.
 */
#include "arch/qwen3_asr/qwen3_asr_weights.h"

#include "base/log.h"
#include "runtime/tensor_binding.h"
#include "runtime/weights.h"

namespace auralis::qwen3_asr {

namespace {

// Shapes are in ggml order, fastest dimension first. After the convolutions a time step holds c
// channels of f frequency rows, flattened to c * f inputs for the projection to d. With 128 mel
// bins f is 16, so 32 channels would need a 512-wide conv_out.
bool bind_front(Binder& bind, const Hparams& h, Weights& w) {
    const int64_t c = h.encoder.downsample_hidden, d = h.encoder.d_model;
    const int64_t f = conv_out_len(h.encoder.num_mel_bins);
    return bind(w.conv0_w, "enc.conv.0.weight", kKernelTypes, {3, 3, 1, c}) &&
           bind(w.conv0_b, "enc.conv.0.bias", kVectorTypes, {c}) &&
           bind(w.conv1_w, "enc.conv.1.weight", kKernelTypes, {3, 3, c, c}) &&
           bind(w.conv1_b, "enc.conv.1.bias", kVectorTypes, {c}) &&
           bind(w.conv2_w, "enc.conv.2.weight", kKernelTypes, {3, 3, c, c}) &&
           bind(w.conv2_b, "enc.conv.2.bias", kVectorTypes, {c}) &&
           bind(w.conv_out_w, "enc.conv_out.weight", kMatrixTypes, {c * f, d});
}

// A matrix is listed as {inputs, outputs}: fc1 widens d to f and fc2 returns to d, and each bias
// has the output width of its matrix.
bool bind_encoder_layer(Binder& bind, int i, const Hparams& h, EncoderLayerWeights& b) {
    const int64_t d = h.encoder.d_model, f = h.encoder.ffn_dim;
    const char* p = "enc.blocks.";
    return bind.formatted(b.norm_attn_w, p, i, "norm_attn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.norm_attn_b, p, i, "norm_attn.bias", kVectorTypes, {d}) &&
           bind.formatted(b.attn_q_w, p, i, "attn.q.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_q_b, p, i, "attn.q.bias", kVectorTypes, {d}) &&
           bind.formatted(b.attn_k_w, p, i, "attn.k.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_k_b, p, i, "attn.k.bias", kVectorTypes, {d}) &&
           bind.formatted(b.attn_v_w, p, i, "attn.v.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_v_b, p, i, "attn.v.bias", kVectorTypes, {d}) &&
           bind.formatted(b.attn_out_w, p, i, "attn.out.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_out_b, p, i, "attn.out.bias", kVectorTypes, {d}) &&
           bind.formatted(b.norm_ffn_w, p, i, "norm_ffn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.norm_ffn_b, p, i, "norm_ffn.bias", kVectorTypes, {d}) &&
           bind.formatted(b.ffn_fc1_w, p, i, "ffn.fc1.weight", kMatrixTypes, {d, f}) &&
           bind.formatted(b.ffn_fc1_b, p, i, "ffn.fc1.bias", kVectorTypes, {f}) &&
           bind.formatted(b.ffn_fc2_w, p, i, "ffn.fc2.weight", kMatrixTypes, {f, d}) &&
           bind.formatted(b.ffn_fc2_b, p, i, "ffn.fc2.bias", kVectorTypes, {d});
}

// proj1 keeps the encoder width and proj2 changes it to output_dim, which is why their biases
// differ in length.
bool bind_encoder_tail(Binder& bind, const Hparams& h, Weights& w) {
    const int64_t d = h.encoder.d_model, o = h.encoder.output_dim;
    return bind(w.ln_post_w, "enc.ln_post.weight", kVectorTypes, {d}) &&
           bind(w.ln_post_b, "enc.ln_post.bias", kVectorTypes, {d}) &&
           bind(w.proj1_w, "enc.proj1.weight", kMatrixTypes, {d, d}) &&
           bind(w.proj1_b, "enc.proj1.bias", kVectorTypes, {d}) &&
           bind(w.proj2_w, "enc.proj2.weight", kMatrixTypes, {d, o}) &&
           bind(w.proj2_b, "enc.proj2.bias", kVectorTypes, {o});
}

// The layer shapes come from the shared language model binding. The head width is passed
// separately from hidden_size and the head count, so it is not derived from them here.
bool bind_decoder_layer(Binder& bind, int i, const Hparams& h, DecoderLayerWeights& b) {
    const DecoderHparams& d = h.decoder;
    return bind_lm_layer(bind, "dec.blocks.", i,
                         {d.hidden_size, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate_size}, b);
}

// One tensor name per layer, the attention norm weight, stands for the presence of that layer. The
// encoder is checked before the decoder.
bool layers_in_file(const Binder& bind, const Hparams& h) {
    return bind.layers_present("stt.qwen3_asr.encoder.n_layers", h.encoder.n_layers, "enc.blocks.", ".norm_attn.weight",
                               "encoder") &&
           bind.layers_present("stt.qwen3_asr.decoder.n_layers", h.decoder.n_layers, "dec.blocks.", ".norm_attn.weight",
                               "decoder");
}

}  // namespace

// A stride-2 convolution with kernel 3 and padding 1 turns x into (x + 1) / 2 in integer division,
// which is x / 2 rounded up; this applies it three times. 100 becomes 50, 25, then 13, and 0 stays
// 0.
int32_t conv_out_len(int32_t x) { return (((x + 1) / 2 + 1) / 2 + 1) / 2; }

// On failure out may be partly filled, so a caller must not use it unless the status is OK.
auralis_status weights(ggml_context* ctx, const Hparams& hp, Weights& out) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kLogPrefix);
    if (!layers_in_file(bind, hp) || !bind_front(bind, hp, out)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // Sized before the loop so that every index exists, with pointers from an earlier call reset
    // to null.
    out.encoder.assign(size_t(hp.encoder.n_layers), {});
    for (int i = 0; i < hp.encoder.n_layers; ++i) {
        if (!bind_encoder_layer(bind, i, hp, out.encoder[size_t(i)])) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!bind_encoder_tail(bind, hp, out) ||
        !bind_lm_token_embedding(bind, "dec.token_embd.weight", hp.decoder.hidden_size, hp.decoder.vocab_size,
                                 out.token_embd_w)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    out.decoder.assign(size_t(hp.decoder.n_layers), {});
    for (int i = 0; i < hp.decoder.n_layers; ++i) {
        if (!bind_decoder_layer(bind, i, hp, out.decoder[size_t(i)])) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return bind(out.output_norm_w, "dec.output_norm.weight", kVectorTypes, {hp.decoder.hidden_size})
               ? AURALIS_STATUS_OK
               : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::qwen3_asr
