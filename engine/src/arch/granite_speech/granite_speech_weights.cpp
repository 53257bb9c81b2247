/*
 * Fills a GraniteWeights with pointers to the tensors of a ggml context, looking each up by name
 * with the element types and extents that the hyperparameters imply. Encoder, projector and
 * decoder are bound in that order, and the first tensor that fails ends the whole run through the
 * && chains. The encoder's blocks go through the shared conformer binder, while Q-Former and
 * decoder blocks are described by lists of Slot that bind_blocks builds afresh for each record.
 * Adding a tensor to one of those blocks takes a field in its record and an entry in its slot
 * list.
 */
#include "arch/granite_speech/granite_speech_weights.h"

#include <string>

#include "blocks/granite_conformer/granite_block_binding.h"
#include "runtime/tensor_binding.h"

namespace auralis::granite {

namespace {

// One tensor a block must have: the end of its name, the record field that receives the pointer,
// the accepted element types and the extents, innermost first. `tensor` points into a block
// record, so a slot is valid only while that record stays where it is.
struct Slot {
    const char* suffix;
    ggml_tensor** tensor;
    const std::vector<ggml_type>* types;
    std::vector<int64_t> extents;
};

// The strings are matched by position, not by content, so their order must follow the name fields
// of GraniteBlockNames; swapping two would look up one tensor under the other's name.
const GraniteBlockNames kEncoderBlockNames{
    "enc.blocks.",
    {"norm_ff1.weight",         "norm_ff1.bias",         "ff1.up.weight",          "ff1.up.bias",
     "ff1.down.weight",         "ff1.down.bias",         "norm_attn.weight",       "norm_attn.bias",
     "attn.q.weight",           "attn.kv.weight",        "attn.out.weight",        "attn.out.bias",
     "attn.rel_pos_emb.weight", "norm_conv.weight",      "norm_conv.bias",         "conv.pointwise1.weight",
     "conv.pointwise1.bias",    "conv.depthwise.weight", "conv.bn.weight",         "conv.bn.bias",
     "conv.bn.running_mean",    "conv.bn.running_var",   "conv.pointwise2.weight", "conv.pointwise2.bias",
     "norm_ff2.weight",         "norm_ff2.bias",         "ff2.up.weight",          "ff2.up.bias",
     "ff2.down.weight",         "ff2.down.bias",         "norm_post.weight",       "norm_post.bias"}};

constexpr const char* kQformerPrefix = "proj.qformer.blocks.";
constexpr const char* kDecoderPrefix = "dec.blocks.";

GraniteBlockShape encoder_block_shape(const EncoderHparams& e) {
    GraniteBlockShape s;
    s.hidden = e.hidden;
    s.ff_width = e.ff_width();
    s.n_heads = e.n_heads;
    s.head_dim = e.head_dim;
    s.max_pos_emb = e.max_pos_emb;
    s.conv_inner = e.conv_inner();
    s.conv_kernel = e.conv_kernel_size;
    s.pointwise_matrices = false;
    return s;
}

// The input width comes first because ggml multiplies along the innermost extent: a projection
// from 1024 to 4096 values has extents {1024, 4096}.
Slot matrix(const char* suffix, ggml_tensor** t, int64_t in, int64_t out) {
    return {suffix, t, &kMatrixTypes, {in, out}};
}
Slot vector(const char* suffix, ggml_tensor** t, int64_t n) { return {suffix, t, &kVectorTypes, {n}}; }

// The keys and values of the cross-attention read the encoder output, so their input width is w,
// while their output width is ph to match the queries. The self-attention stays at ph throughout.
std::vector<Slot> qformer_slots(DecoderBlockWeights& b, const ProjectorHparams& p) {
    const int64_t ph = p.hidden, w = p.encoder_hidden_size, pi = p.intermediate;
    return {matrix("self_attn.q.weight", &b.self_attention.q_w, ph, ph),
            vector("self_attn.q.bias", &b.self_attention.q_b, ph),
            matrix("self_attn.k.weight", &b.self_attention.k_w, ph, ph),
            vector("self_attn.k.bias", &b.self_attention.k_b, ph),
            matrix("self_attn.v.weight", &b.self_attention.v_w, ph, ph),
            vector("self_attn.v.bias", &b.self_attention.v_b, ph),
            matrix("self_attn.out.weight", &b.self_attention.out_w, ph, ph),
            vector("self_attn.out.bias", &b.self_attention.out_b, ph),
            vector("norm_self_attn.weight", &b.norm_self_weight, ph),
            vector("norm_self_attn.bias", &b.norm_self_bias, ph),
            matrix("cross_attn.q.weight", &b.cross_attention.q_w, ph, ph),
            vector("cross_attn.q.bias", &b.cross_attention.q_b, ph),
            matrix("cross_attn.k.weight", &b.cross_attention.k_w, w, ph),
            vector("cross_attn.k.bias", &b.cross_attention.k_b, ph),
            matrix("cross_attn.v.weight", &b.cross_attention.v_w, w, ph),
            vector("cross_attn.v.bias", &b.cross_attention.v_b, ph),
            matrix("cross_attn.out.weight", &b.cross_attention.out_w, ph, ph),
            vector("cross_attn.out.bias", &b.cross_attention.out_b, ph),
            vector("norm_cross_attn.weight", &b.norm_cross_weight, ph),
            vector("norm_cross_attn.bias", &b.norm_cross_bias, ph),
            matrix("ffn.up.weight", &b.ff_in_weight, ph, pi),
            vector("ffn.up.bias", &b.ff_in_bias, pi),
            matrix("ffn.down.weight", &b.ff_out_weight, pi, ph),
            vector("ffn.down.bias", &b.ff_out_bias, ph),
            vector("norm_ffn.weight", &b.norm_ff_weight, ph),
            vector("norm_ffn.bias", &b.norm_ff_bias, ph)};
}

// Keys and values may have fewer heads than queries, hence two widths: with 32 heads, 8 key/value
// heads and a head_dim of 128, q is 4096 and kv is 1024. The output projection takes q back to dm.
// ffn_gate_up_weight has no slot, so binding leaves it null.
std::vector<Slot> decoder_slots(GraniteDecoderBlockWeights& b, const DecoderHparams& d) {
    // Widening one factor first makes the products 64-bit, so large header values can't overflow a
    // 32-bit int.
    const int64_t dm = d.hidden_size, q = int64_t(d.n_heads) * d.head_dim, kv = int64_t(d.n_kv_heads) * d.head_dim;
    const int64_t inner = d.intermediate_size;
    return {
        vector("norm_attn.weight", &b.norm_attn_weight, dm),      vector("norm_ffn.weight", &b.norm_ffn_weight, dm),
        matrix("attn.q.weight", &b.attn_q_weight, dm, q),         matrix("attn.k.weight", &b.attn_k_weight, dm, kv),
        matrix("attn.v.weight", &b.attn_v_weight, dm, kv),        matrix("attn.o.weight", &b.attn_o_weight, q, dm),
        matrix("ffn.gate.weight", &b.ffn_gate_weight, dm, inner), matrix("ffn.up.weight", &b.ffn_up_weight, dm, inner),
        matrix("ffn.down.weight", &b.ffn_down_weight, inner, dm)};
}

// Looks up each slot under the prefix, the block number and the slot's suffix. Slots before a
// failing one keep the pointers they were given.
bool bind_slots(Binder& bind, const char* prefix, int block, const std::vector<Slot>& slots) {
    for (const Slot& s : slots) {
        if (!bind.formatted(*s.tensor, prefix, block, s.suffix, *s.types, s.extents)) return false;
    }
    return true;
}

// `count` records of `Record`, once the file is seen to hold that many
// blocks under `prefix`; `slots_of` names a record's tensors.
template <class Record, class Hparams, class SlotsOf>
bool bind_blocks(Binder& bind, const char* key, int32_t count, const char* prefix, const char* what, const Hparams& hp,
                 SlotsOf slots_of, std::vector<Record>& blocks) {
    // The probe exists only so that slots_of can be called before there are any blocks; nothing is
    // bound into it. The suffix of its first slot, such as ".norm_attn.weight" for the decoder, is
    // what marks a block as present, so the first entry of a slot list must be a tensor that each
    // block has.
    Record probe;
    const std::string first = std::string(".") + slots_of(probe, hp).front().suffix;
    if (!bind.layers_present(key, count, prefix, first.c_str(), what)) return false;
    // The list gets its full size before any slot is taken, since slots point into its elements
    // and growing it later would move them. Assigning also drops records left from an earlier
    // binding.
    blocks.assign(size_t(count), Record{});
    for (int32_t i = 0; i < count; ++i) {
        if (!bind_slots(bind, prefix, i, slots_of(blocks[size_t(i)], hp))) return false;
    }
    return true;
}

// The two CTC matrices have mirrored extents: the projection goes from h to the classes and the
// bypass from the classes back to h, so its result can rejoin the encoder's hidden stream.
bool bind_encoder(Binder& bind, const GraniteHparams& hp, GraniteWeights& w) {
    const EncoderHparams& e = hp.encoder;
    const int64_t h = e.hidden, classes = e.output_dim;
    return bind(w.input_linear_weight, "enc.input_linear.weight", kMatrixTypes, {e.input_dim, h}) &&
           bind(w.input_linear_bias, "enc.input_linear.bias", kVectorTypes, {h}) &&
           bind(w.ctc_proj_weight, "enc.ctc_proj.weight", kMatrixTypes, {h, classes}) &&
           bind(w.ctc_proj_bias, "enc.ctc_proj.bias", kVectorTypes, {classes}) &&
           bind(w.ctc_bypass_weight, "enc.ctc_bypass.weight", kMatrixTypes, {classes, h}) &&
           bind(w.ctc_bypass_bias, "enc.ctc_bypass.bias", kVectorTypes, {h}) &&
           bind_granite_blocks(bind, kEncoderBlockNames, encoder_block_shape(e), "stt.granite.encoder.n_layers",
                               e.n_layers, w.encoder_blocks);
}

// The linear layer leads from the projector width to the decoder's hidden size, so the projector's
// output has the width of a token embedding. The query's middle extent is a constant of the code,
// not a header value: a file with another number of queries doesn't fit.
bool bind_projector(Binder& bind, const GraniteHparams& hp, GraniteWeights& w) {
    const ProjectorHparams& p = hp.projector;
    const int64_t ph = p.hidden, d = hp.decoder.hidden_size;
    return bind(w.query, "proj.query", kMatrixTypes, {ph, kQueriesPerWindow, 1}) &&
           bind(w.proj_linear_weight, "proj.linear.weight", kMatrixTypes, {ph, d}) &&
           bind(w.proj_linear_bias, "proj.linear.bias", kVectorTypes, {d}) &&
           bind(w.qformer_norm_weight, "proj.qformer.final_norm.weight", kVectorTypes, {ph}) &&
           bind(w.qformer_norm_bias, "proj.qformer.final_norm.bias", kVectorTypes, {ph}) &&
           bind_blocks(bind, "stt.granite.projector.n_layers", p.n_layers, kQformerPrefix, "projector", p,
                       qformer_slots, w.qformer_blocks);
}

bool bind_decoder(Binder& bind, const GraniteHparams& hp, GraniteWeights& w) {
    const DecoderHparams& d = hp.decoder;
    const int64_t dm = d.hidden_size, v = d.vocab_size;
    if (!bind(w.token_embd, "dec.token_embd.weight", kMatrixTypes, {dm, v}) ||
        !bind_blocks(bind, "stt.granite.decoder.n_layers", d.n_layers, kDecoderPrefix, "decoder", d, decoder_slots,
                     w.decoder_blocks) ||
        !bind(w.output_norm, "dec.output_norm.weight", kVectorTypes, {dm})) {
        return false;
    }
    // With tied embeddings both fields point to one tensor, and "dec.output.weight" is not looked
    // up. The alias fits because both uses have extents {dm, v}. Code that replaces or modifies
    // one of the two must allow for the other.
    if (d.tie_word_embeddings) {
        w.output = w.token_embd;
        return true;
    }
    return bind(w.output, "dec.output.weight", kMatrixTypes, {dm, v});
}

}  // namespace

// On failure `w` is not cleared and may be partly filled, so use it only after AURALIS_STATUS_OK.
// The tensors belong to `ctx`, which must outlive the pointers.
auralis_status granite_weights(ggml_context* ctx, const GraniteHparams& hp, GraniteWeights& w) {
    Binder bind(ctx, kLogPrefix);
    const bool bound = bind_encoder(bind, hp, w) && bind_projector(bind, hp, w) && bind_decoder(bind, hp, w);
    return bound ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::granite
