/*
 * Binds the model's named tensors to the weight struct, checking type and shape against the
 * hyperparameters. The order is embedder, encoder blocks, adapter and head, decoder blocks, and
 * the first failure ends the load with the struct partly filled, so it must not be used then.
 */
#include "arch/moonshine_streaming/moonshine_streaming_weights.h"

#include "family/moonshine/moonshine_block_weights.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

// Shapes are in ggml order, innermost dimension first, so a kernel reads width, input channels,
// output channels. The first convolution widens e to 2e and the second returns to e. The && chain
// stops at the first tensor that fails.
bool bind_embedder(Binder& bind, const MoonshineStreamingHparams& hp, MoonshineStreamingWeights& w) {
    const int64_t e = hp.enc_d_model;
    return bind(w.comp_log_k, "enc.embedder.comp.log_k", kVectorTypes, {1}) &&
           bind(w.linear_w, "enc.embedder.linear.weight", kMatrixTypes, {hp.frame_len, e}) &&
           bind(w.conv1_w, "enc.embedder.conv1.weight", kKernelTypes, {5, e, 2 * e}) &&
           bind(w.conv1_b, "enc.embedder.conv1.bias", kVectorTypes, {2 * e}) &&
           bind(w.conv2_w, "enc.embedder.conv2.weight", kKernelTypes, {5, 2 * e, e}) &&
           bind(w.conv2_b, "enc.embedder.conv2.bias", kVectorTypes, {e}) &&
           bind(w.enc_final_norm_w, "enc.final_norm.weight", kVectorTypes, {e});
}

bool bind_adapter_and_head(Binder& bind, const MoonshineStreamingHparams& hp, MoonshineStreamingWeights& w) {
    const int64_t e = hp.enc_d_model, d = hp.dec_d_model, v = hp.dec_vocab_size;
    // One row per position, which is why runs and streams stop at dec_max_position_embeddings
    // frames.
    if (!bind(w.adapter_pos_emb, "adapter.pos_emb.weight", kMatrixTypes, {e, hp.dec_max_position_embeddings})) {
        return false;
    }
    // Without a projection the field is left as it came in, so users have to go by the same flag.
    if (hp.adapter_has_proj && !bind(w.adapter_proj, "adapter.proj.weight", kMatrixTypes, {e, d})) return false;
    return bind(w.token_embd, "dec.token_embd.weight", kMatrixTypes, {d, v}) &&
           bind(w.dec_final_norm_w, "dec.final_norm.weight", kVectorTypes, {d}) &&
           bind(w.lm_head, "dec.lm_head.weight", kMatrixTypes, {d, v});
}

}  // namespace

auralis_status moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHparams& hp,
                                           MoonshineStreamingWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kMoonshineStreamingLogPrefix);
    if (!bind_embedder(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (!bind.layers_present("stt.moonshine_streaming.encoder.n_layers", hp.enc_n_layers, "enc.blocks.",
                             ".norm_attn.weight", "encoder")) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Sized before binding, so the references passed to the block binder stay valid through the
    // loop.
    w.enc_blocks.assign(size_t(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        // The attention width is heads times head size, passed separately from the model width
        // because the two may differ.
        if (!bind_moonshine_encoder_block(bind, i, hp.enc_d_model, int64_t(hp.enc_n_heads) * hp.enc_head_dim,
                                          hp.enc_ffn_dim, w.enc_blocks[size_t(i)]))
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!bind_adapter_and_head(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (!bind.layers_present("stt.moonshine_streaming.decoder.n_layers", hp.dec_n_layers, "dec.blocks.",
                             ".norm_self.weight", "decoder")) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    w.dec_blocks.assign(size_t(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        if (!bind_moonshine_decoder_block(bind, i, hp.dec_d_model, hp.dec_ffn_dim, w.dec_blocks[size_t(i)]))
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
