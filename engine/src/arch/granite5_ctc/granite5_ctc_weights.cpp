/*
 * Translates the hyper-parameters into the shape each tensor must have and binds the tensors of
 * the weight context to the fields of the weights record. One Binder carries the whole pass; the
 * conformer blocks go through the shared block binder, which gets its names, shape and layer count
 * from here. The calls are chained with &&, so the first refusal skips the rest and becomes a load
 * error.
 */
#include "arch/granite5_ctc/granite5_ctc_weights.h"

#include "blocks/granite_conformer/granite_block_binding.h"
#include "runtime/tensor_binding.h"

namespace auralis::granite5_ctc {

namespace {

// Filled by position: a suffix moved within the list names another tensor's field, and a swap
// between two tensors of equal shape would pass a shape check.
const GraniteBlockNames kBlockNames{
    "enc.blocks.",
    {"norm_ff1.weight",         "norm_ff1.bias",         "ff1.linear1.weight",     "ff1.linear1.bias",
     "ff1.linear2.weight",      "ff1.linear2.bias",      "norm_attn.weight",       "norm_attn.bias",
     "attn.q.weight",           "attn.kv.weight",        "attn.out.weight",        "attn.out.bias",
     "attn.rel_pos_emb.weight", "norm_conv.weight",      "norm_conv.bias",         "conv.pointwise1.weight",
     "conv.pointwise1.bias",    "conv.depthwise.weight", "conv.bn.weight",         "conv.bn.bias",
     "conv.bn.running_mean",    "conv.bn.running_var",   "conv.pointwise2.weight", "conv.pointwise2.bias",
     "norm_ff2.weight",         "norm_ff2.bias",         "ff2.linear1.weight",     "ff2.linear1.bias",
     "ff2.linear2.weight",      "ff2.linear2.bias",      "norm_out.weight",        "norm_out.bias"}};

GraniteBlockShape block_shape(const Granite5CtcHparams& hp) {
    GraniteBlockShape s;
    s.hidden = hp.hidden;
    s.ff_width = hp.intermediate;
    s.n_heads = hp.n_heads;
    s.head_dim = hp.head_dim;
    s.max_pos_emb = hp.max_pos_emb;
    s.conv_inner = hp.conv_inner();
    s.conv_kernel = hp.conv_kernel_size;
    s.pointwise_matrices = true;
    return s;
}

}  // namespace

// After a failure the record may be partly bound, so it must not be used unless the status is OK.
auralis_status granite5_ctc_weights(ggml_context* ctx, const Granite5CtcHparams& hp, Granite5CtcWeights& w) {
    Binder bind(ctx, kGranite5CtcLogPrefix);
    const int64_t h = hp.hidden, classes = hp.output_dim;
    // Shapes follow ggml's order, input width first. The head maps hidden to classes and the
    // bypass maps classes back to hidden, hence the mirrored pair. An n_fft of 512 asks for 257
    // filterbank bins.
    const bool bound =
        bind(w.input_linear_weight, "enc.input_linear.weight", kMatrixTypes, {hp.input_dim, h}) &&
        bind(w.input_linear_bias, "enc.input_linear.bias", kVectorTypes, {h}) &&
        bind(w.ctc_proj_weight, "enc.ctc_proj.weight", kMatrixTypes, {h, classes}) &&
        bind(w.ctc_proj_bias, "enc.ctc_proj.bias", kVectorTypes, {classes}) &&
        bind(w.ctc_bypass_weight, "enc.ctc_bypass.weight", kMatrixTypes, {classes, h}) &&
        bind(w.ctc_bypass_bias, "enc.ctc_bypass.bias", kVectorTypes, {h}) &&
        bind_granite_blocks(bind, kBlockNames, block_shape(hp), "stt.granite5_ctc.encoder.n_layers", hp.n_layers,
                            w.blocks) &&
        bind(w.mel_filterbank, "frontend.mel_filterbank", kVectorTypes, {hp.n_fft / 2 + 1, hp.num_mels}) &&
        bind(w.window, "frontend.window", kVectorTypes, {hp.win_length});
    return bound ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::granite5_ctc
