/*
 * Ties the network's tensors to the fields of EcapaWeights by name, checking each against a list
 * of permitted types and a shape derived from the hyper-parameters. Small helpers bind the
 * recurring groups, a block binder combines them, and the entry point walks from the filterbank to
 * the classifier. Everything is chained with short-circuit logic, so the first failure skips the
 * remaining bindings. Only descriptors are involved here; the data is loaded later.
 */
#include "arch/ecapa_tdnn/ecapa_weights.h"

#include "runtime/tensor_binding.h"

namespace auralis::ecapa_tdnn {

namespace {

const std::vector<ggml_type> kAnyType = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                         GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                         GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// ecapa_tdnn_im2col_weights uploads its copy of the first kernel as either F16 or F32, so another
// type in this list would need a matching branch there.
const std::vector<ggml_type> kFloatKernel = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// Bias, scale and shift hold one value per output channel, hence the single width. The prefix must
// bring its trailing dot: "blk.1.res2.0.conv." gives "blk.1.res2.0.conv.bn.scale".
bool bind_norm_tail(Binder& bind, ConvBnWeights& w, const std::string& prefix, int64_t width) {
    return bind(w.bias, (prefix + "bias").c_str(), kF32, {width}) &&
           bind(w.bn_scale, (prefix + "bn.scale").c_str(), kF32, {width}) &&
           bind(w.bn_shift, (prefix + "bn.shift").c_str(), kF32, {width});
}

// "<prefix>.conv.weight" [width, width, taps], then the bias and batch norm.
bool ecapa_tdnn_bind_conv(Binder& bind, ConvBnWeights& w, const std::string& prefix, int64_t width, int64_t taps) {
    return bind(w.weight, (prefix + ".conv.weight").c_str(), kFloatKernel, {width, width, taps}) &&
           bind_norm_tail(bind, w, prefix + ".conv.", width);
}

// "<prefix>.weight" [in, out] of any type, then the bias and batch norm.
bool ecapa_tdnn_bind_tdnn(Binder& bind, ConvBnWeights& w, const std::string& prefix, int64_t in, int64_t out) {
    return bind(w.weight, (prefix + ".weight").c_str(), kAnyType, {in, out}) &&
           bind_norm_tail(bind, w, prefix + ".", out);
}

// The two matrices mirror each other, C to s and back to C, so the output again has one value per
// block channel. Each bias follows the output side of its matrix.
bool ecapa_tdnn_bind_se(Binder& bind, SeWeights& w, const std::string& prefix, int64_t c, int64_t s) {
    return bind(w.c1_w, (prefix + ".c1.weight").c_str(), kAnyType, {c, s}) &&
           bind(w.c1_b, (prefix + ".c1.bias").c_str(), kF32, {s}) &&
           bind(w.c2_w, (prefix + ".c2.weight").c_str(), kAnyType, {s, c}) &&
           bind(w.c2_b, (prefix + ".c2.bias").c_str(), kF32, {c});
}

// n runs from 1 to 3 and serves both as the block number in tensor names and as the stage index
// into kernel_sizes; the caller stores the result at n - 1.
bool bind_block(Binder& bind, EcapaBlockWeights& b, int n, const EcapaHparams& h) {
    const std::string prefix = "blk." + std::to_string(n);
    const int64_t c = h.block_channels(), width = h.chunk_width();
    if (!ecapa_tdnn_bind_tdnn(bind, b.tdnn1, prefix + ".tdnn1", c, c)) return false;
    // There are seven kernels, res2.0 to res2.6, for eight chunks. Each maps a chunk to its own
    // width: C = 1024 gives 1024 / 8 = 128 channels in and out.
    for (int j = 0; j < kRes2Scale - 1; ++j) {
        if (!ecapa_tdnn_bind_conv(bind, b.res2[j], prefix + ".res2." + std::to_string(j), width,
                                  h.kernel_sizes[size_t(n)])) {
            return false;
        }
    }
    return ecapa_tdnn_bind_tdnn(bind, b.tdnn2, prefix + ".tdnn2", c, c) &&
           ecapa_tdnn_bind_se(bind, b.se, prefix + ".se", c, h.se_channels);
}

}  // namespace

// Needs complete hyper-parameters, including n_labels, which comes from the label table and not
// from ecapa_tdnn_hparams.
auralis_status ecapa_tdnn_weights(ggml_context* ctx, const EcapaHparams* hparams, EcapaWeights* weights) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const EcapaHparams& h = *hparams;
    EcapaWeights& w = *weights;
    const int64_t c = h.block_channels(), m = h.channels[4], a = h.attention_channels;
    Binder bind(ctx, kArchName);
    bool bound = bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {h.n_fft / 2 + 1, h.num_mels}) &&
                 bind(w.blk0_w, "blk.0.conv.weight", kFloatKernel, {h.num_mels, c, h.kernel_sizes[0]}) &&
                 bind(w.blk0_b, "blk.0.conv.bias", kF32, {c}) && bind(w.blk0_bn_scale, "blk.0.bn.scale", kF32, {c}) &&
                 bind(w.blk0_bn_shift, "blk.0.bn.shift", kF32, {c});
    // Testing `bound` in the loop condition stops at the first block that fails and also skips the
    // loop if the first layer did not bind.
    for (int n = 1; n <= 3 && bound; ++n) bound = bind_block(bind, w.blocks[n - 1], n, h);
    // The aggregation weight is held as three [C, M] matrices and the attention input weight as
    // three [M, A] matrices, each bound separately but sharing one bias and batch norm per group.
    // fc takes 2M inputs, so C = 1024 with M = 3072 gives 6144.
    bound = bound && bind(w.mfa_w[0], "mfa.w1.weight", kAnyType, {c, m}) &&
            bind(w.mfa_w[1], "mfa.w2.weight", kAnyType, {c, m}) &&
            bind(w.mfa_w[2], "mfa.w3.weight", kAnyType, {c, m}) && bind(w.mfa_b, "mfa.bias", kF32, {m}) &&
            bind(w.mfa_bn_scale, "mfa.bn.scale", kF32, {m}) && bind(w.mfa_bn_shift, "mfa.bn.shift", kF32, {m}) &&
            bind(w.asp_tdnn_x_w, "asp.tdnn.x.weight", kAnyType, {m, a}) &&
            bind(w.asp_tdnn_mean_w, "asp.tdnn.mean.weight", kAnyType, {m, a}) &&
            bind(w.asp_tdnn_std_w, "asp.tdnn.std.weight", kAnyType, {m, a}) &&
            bind(w.asp_tdnn_b, "asp.tdnn.bias", kF32, {a}) &&
            bind(w.asp_tdnn_bn_scale, "asp.tdnn.bn.scale", kF32, {a}) &&
            bind(w.asp_tdnn_bn_shift, "asp.tdnn.bn.shift", kF32, {a}) &&
            bind(w.asp_attn_w, "asp.attn.weight", kAnyType, {a, m}) && bind(w.asp_attn_b, "asp.attn.bias", kF32, {m}) &&
            bind(w.fc_w, "fc.weight", kAnyType, {2 * m, h.embedding_dim}) &&
            bind(w.fc_b, "fc.bias", kF32, {h.embedding_dim}) &&
            bind(w.cls_l1_w, "cls.l1.weight", kAnyType, {h.embedding_dim, h.classifier_hidden}) &&
            bind(w.cls_l1_b, "cls.l1.bias", kF32, {h.classifier_hidden}) &&
            bind(w.cls_out_w, "cls.out.weight", kAnyType, {h.classifier_hidden, h.n_labels}) &&
            bind(w.cls_out_b, "cls.out.bias", kF32, {h.n_labels});
    // Fields bound before a failure stay set, so the weights are complete only when the status is
    // OK.
    return bound ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::ecapa_tdnn
