/*
 * Ties the tensors of a loaded model to the fields of GraniteNarWeights, using the hyperparameters
 * to work out the shape each one must have. One Binder over the context goes through encoder
 * heads, encoder blocks, projector and text model in turn. The steps are chained so that the first
 * failure ends the load, which leaves the fields after it unbound. Lists of blocks are sized
 * before their elements are bound, because binding writes through references into them.
 */
#include "arch/granite_nar/granite_nar_weights.h"

#include <string>

#include "blocks/granite_conformer/granite_block_binding.h"
#include "runtime/tensor_binding.h"

namespace auralis::granite_nar {

namespace {

// The suffixes stand without field names, so their position alone says which tensor is which; a
// new or moved entry must follow the order of the block's fields.
const GraniteBlockNames kBlockNames{
    "enc.blocks.",
    {"norm_ff1.weight",         "norm_ff1.bias",         "ff1_up.weight",          "ff1_up.bias",
     "ff1_down.weight",         "ff1_down.bias",         "norm_attn.weight",       "norm_attn.bias",
     "attn_q.weight",           "attn_kv.weight",        "attn_out.weight",        "attn_out.bias",
     "attn_rel_pos_emb.weight", "norm_conv.weight",      "norm_conv.bias",         "conv_pointwise1.weight",
     "conv_pointwise1.bias",    "conv_depthwise.weight", "conv_bn.weight",         "conv_bn.bias",
     "conv_bn.running_mean",    "conv_bn.running_var",   "conv_pointwise2.weight", "conv_pointwise2.bias",
     "norm_ff2.weight",         "norm_ff2.bias",         "ff2_up.weight",          "ff2_up.bias",
     "ff2_down.weight",         "ff2_down.bias",         "norm_post.weight",       "norm_post.bias"}};

// Carries the encoder's sizes over to the shared block binding, which knows nothing of these
// hyperparameters. Feed-forward and convolution widths are derived by the hyperparameters' own
// methods, so that they are computed in one place.
GraniteBlockShape block_shape(const GraniteNarHparams& hp) {
    GraniteBlockShape s;
    s.hidden = hp.enc_hidden;
    s.ff_width = hp.ff_width();
    s.n_heads = hp.enc_n_heads;
    s.head_dim = hp.enc_head_dim;
    s.max_pos_emb = hp.max_pos_emb;
    s.conv_inner = hp.conv_inner();
    s.conv_kernel = hp.conv_kernel_size;
    s.pointwise_matrices = false;
    return s;
}

// Floating-point types alone: a quantised query or window position table is refused at load.
const std::vector<ggml_type> kQueryTypes{GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

bool bind_encoder_heads(Binder& bind, const GraniteNarHparams& hp, GraniteNarWeights& w) {
    // Shapes are in ggml order, input width before output width, since ggml_mul_mat contracts
    // dimension 0. The projection to the classes is thus {h, classes}, and the bypass that leads
    // back to the hidden width is {classes, h}.
    const int64_t h = hp.enc_hidden, classes = hp.enc_output_dim;
    const bool bound = bind(w.input_linear_weight, "enc.input_linear.weight", kMatrixTypes, {hp.enc_input_dim, h}) &&
                       bind(w.input_linear_bias, "enc.input_linear.bias", kVectorTypes, {h}) &&
                       bind(w.ctc_proj_weight, "enc.ctc_proj.weight", kMatrixTypes, {h, classes}) &&
                       bind(w.ctc_proj_bias, "enc.ctc_proj.bias", kVectorTypes, {classes}) &&
                       bind(w.ctc_bypass_weight, "enc.ctc_bypass.weight", kMatrixTypes, {classes, h}) &&
                       bind(w.ctc_bypass_bias, "enc.ctc_bypass.bias", kVectorTypes, {h});
    // Two cases share this return: a failed bind gives false, while a model without the BPE head
    // gives true and keeps both of its tensors null. Code that uses the head has to test for that.
    if (!bound || hp.bpe_output_dim <= 0) return bound;
    return bind(w.ctc_bpe_weight, "enc.ctc_bpe.weight", kMatrixTypes, {h, hp.bpe_output_dim}) &&
           bind(w.ctc_bpe_bias, "enc.ctc_bpe.bias", kVectorTypes, {hp.bpe_output_dim});
}

bool bind_projector_head(Binder& bind, const GraniteNarHparams& hp, GraniteNarWeights& w) {
    const int64_t p = hp.prj_hidden, e = hp.prj_encoder_dim, n = hp.prj_num_encoder_layers;
    // The projector takes the outputs of n encoder layers joined along their width, so its input
    // is n × e: 4 layers of 1024 make 4096. The product is formed in 64 bits.
    if (!(bind(w.layer_projector_weight, "prj.layer_projector.weight", kMatrixTypes, {n * e, p}) &&
          bind(w.layer_projector_bias, "prj.layer_projector.bias", kVectorTypes, {p}) &&
          bind(w.out_norm_weight, "prj.out_norm.weight", kVectorTypes, {p}) &&
          bind(w.out_norm_bias, "prj.out_norm.bias", kVectorTypes, {p}) &&
          bind(w.out_linear_weight, "prj.out_linear.weight", kMatrixTypes, {p, hp.prj_llm_dim}) &&
          bind(w.out_linear_bias, "prj.out_linear.bias", kVectorTypes, {hp.prj_llm_dim}) &&
          bind(w.query, "prj.query", kQueryTypes, {p, hp.queries_per_window(), 1}) &&
          bind(w.window_positions, "prj.window_positions", kQueryTypes, {p, hp.prj_block_size, 1}))) {
        return false;
    }
    // The bind of the layer projector has already held n × e against the file, so a count that
    // does not agree with it fails before these lists are sized.
    w.layer_norm_weights.assign(size_t(n), nullptr);
    w.layer_norm_biases.assign(size_t(n), nullptr);
    for (int32_t i = 0; i < hp.prj_num_encoder_layers; ++i) {
        if (!bind.formatted(w.layer_norm_weights[size_t(i)], "prj.layer_norms.", i, "weight", kVectorTypes, {e}))
            return false;
    }
    // A second pass, so the biases are looked up after all the weights and a missing weight is the
    // one reported first.
    for (int32_t i = 0; i < hp.prj_num_encoder_layers; ++i) {
        if (!bind.formatted(w.layer_norm_biases[size_t(i)], "prj.layer_norms.", i, "bias", kVectorTypes, {e}))
            return false;
    }
    return true;
}

bool bind_projector_block(Binder& bind, int32_t i, int64_t p, int64_t inner, GraniteNarProjectorBlock& b) {
    const char* prefix = "prj.blocks.";
    // The slot is a reference to the pointer in the block, so a successful bind fills the field
    // directly. The captured index puts the block number between prefix and suffix.
    auto mat = [&](ggml_tensor*& slot, const char* suffix, int64_t in, int64_t out) {
        return bind.formatted(slot, prefix, i, suffix, kMatrixTypes, {in, out});
    };
    auto vec = [&](ggml_tensor*& slot, const char* suffix, int64_t len) {
        return bind.formatted(slot, prefix, i, suffix, kVectorTypes, {len});
    };
    return vec(b.norm_attn_weight, "norm_attn.weight", p) && vec(b.norm_attn_bias, "norm_attn.bias", p) &&
           mat(b.q_weight, "cross_attn_q.weight", p, p) && vec(b.q_bias, "cross_attn_q.bias", p) &&
           mat(b.k_weight, "cross_attn_k.weight", p, p) && vec(b.k_bias, "cross_attn_k.bias", p) &&
           mat(b.v_weight, "cross_attn_v.weight", p, p) && vec(b.v_bias, "cross_attn_v.bias", p) &&
           mat(b.o_weight, "cross_attn_o.weight", p, p) && vec(b.o_bias, "cross_attn_o.bias", p) &&
           vec(b.norm_ffn_weight, "norm_ffn.weight", p) && vec(b.norm_ffn_bias, "norm_ffn.bias", p) &&
           mat(b.fc1_weight, "ffn_fc1.weight", p, inner) && vec(b.fc1_bias, "ffn_fc1.bias", inner) &&
           mat(b.fc2_weight, "ffn_fc2.weight", inner, p) && vec(b.fc2_bias, "ffn_fc2.bias", p);
}

bool bind_text_block(Binder& bind, int32_t i, const GraniteNarHparams& hp, GraniteNarTextBlock& b) {
    const char* prefix = "dec.blocks.";
    // Attention widths come from head counts and not from the hidden size, so they may differ from
    // d. With 16 query heads, 4 key/value heads and a head size of 64, q is 1024 and kv is 256;
    // the output matrix leads from q back to d.
    const int64_t d = hp.dec_hidden, q = int64_t(hp.dec_n_heads) * hp.dec_head_dim,
                  kv = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim, inner = hp.dec_intermediate;
    auto mat = [&](ggml_tensor*& slot, const char* suffix, int64_t in, int64_t out) {
        return bind.formatted(slot, prefix, i, suffix, kMatrixTypes, {in, out});
    };
    // The text blocks have no bias tensors, unlike those of the projector.
    return bind.formatted(b.norm_attn_weight, prefix, i, "norm_attn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.norm_ffn_weight, prefix, i, "norm_ffn.weight", kVectorTypes, {d}) &&
           mat(b.q_weight, "attn.q.weight", d, q) && mat(b.k_weight, "attn.k.weight", d, kv) &&
           mat(b.v_weight, "attn.v.weight", d, kv) && mat(b.o_weight, "attn.o.weight", q, d) &&
           mat(b.gate_weight, "ffn.gate.weight", d, inner) && mat(b.up_weight, "ffn.up.weight", d, inner) &&
           mat(b.down_weight, "ffn.down.weight", inner, d);
}

bool bind_projector(Binder& bind, const GraniteNarHparams& hp, GraniteNarWeights& w) {
    if (!bind_projector_head(bind, hp, w)) return false;
    // The suffix starts with a dot here, while bind.formatted is given its suffix without one; the
    // two forms are not interchangeable.
    if (!bind.layers_present("stt.granite_nar.projector.n_layers", hp.prj_n_layers, "prj.blocks.", ".norm_attn.weight",
                             "projector")) {
        return false;
    }
    // Fresh elements with null pointers replace whatever an earlier bind left, and the list does
    // not grow afterwards, so references to its elements stay valid.
    w.projector_blocks.assign(size_t(hp.prj_n_layers), {});
    // The feed-forward width is a multiple of the hidden size: ratio 2 and hidden 1024 give 2048.
    const int64_t inner = int64_t(hp.prj_mlp_ratio) * hp.prj_hidden;
    for (int32_t i = 0; i < hp.prj_n_layers; ++i) {
        if (!bind_projector_block(bind, i, hp.prj_hidden, inner, w.projector_blocks[size_t(i)])) return false;
    }
    return true;
}

bool bind_text(Binder& bind, const GraniteNarHparams& hp, GraniteNarWeights& w) {
    // One tensor serves two uses: a row lookup gives the slot embeddings of width D, and a product
    // with the final states gives one score per vocabulary entry. The shape {D, vocab} fits both,
    // so there is no separate output matrix to bind.
    if (!bind(w.token_embd, "dec.token_embd.weight", kMatrixTypes, {hp.dec_hidden, hp.dec_vocab_size})) return false;
    if (!bind.layers_present("stt.granite_nar.text.n_layers", hp.dec_n_layers, "dec.blocks.", ".norm_attn.weight",
                             "text")) {
        return false;
    }
    w.text_blocks.assign(size_t(hp.dec_n_layers), {});
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        if (!bind_text_block(bind, i, hp, w.text_blocks[size_t(i)])) return false;
    }
    return bind(w.output_norm, "dec.output_norm.weight", kVectorTypes, {hp.dec_hidden});
}

}  // namespace

auralis_status granite_nar_weights(ggml_context* ctx, const GraniteNarHparams& hp, GraniteNarWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kLogPrefix);
    // On failure w may be partly filled, so it is fit for use only after an OK status.
    const bool bound = bind_encoder_heads(bind, hp, w) &&
                       bind_granite_blocks(bind, kBlockNames, block_shape(hp), "stt.granite_nar.encoder.n_layers",
                                           hp.enc_n_layers, w.encoder_blocks) &&
                       bind_projector(bind, hp, w) && bind_text(bind, hp, w);
    return bound ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::granite_nar
