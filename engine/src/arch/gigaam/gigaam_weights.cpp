/*
 * Fills a GigaAM weight record from the tensors of a ggml context, asking for each by name,
 * accepted types and exact extents worked out from the hyperparameters. One Binder serves all
 * calls, and the && chains stop at the first that fails, so later slots are left untouched and the
 * record is complete only when the status is OK. Front end, pre-encoder and blocks are bound
 * before the head kind picks the transducer or the CTC tensors.
 */
#include "arch/gigaam/gigaam_weights.h"

#include <string>

#include "runtime/tensor_binding.h"

namespace auralis::gigaam {

namespace {

// Extents follow ggml's order, innermost dimension first, so a matrix is {in, out}: with d_model
// 768 and d_ff 3072, ff1.linear1 must be 768 × 3072 and ff1.linear2 3072 × 768. A name is prefix
// plus suffix, such as enc.blocks.3.norm_out.bias for index 3.
bool bind_block(Binder& bind, int32_t index, const GigaamHparams& hp, ConformerLayerWeights& b) {
    const std::string prefix = "enc.blocks." + std::to_string(index) + ".";
    const int64_t d = hp.d_model, ff = hp.d_ff;
    auto vec = [&](ggml_tensor*& slot, const char* suffix, int64_t length) {
        return bind(slot, (prefix + suffix).c_str(), kVectorTypes, {length});
    };
    auto mat = [&](ggml_tensor*& slot, const char* suffix, int64_t in, int64_t out) {
        return bind(slot, (prefix + suffix).c_str(), kMatrixTypes, {in, out});
    };
    // A 1-D convolution kernel is {width, input channels per group, output channels}. pointwise1
    // doubles the channels to 2 * d, while depthwise has 1 input channel per group, one filter for
    // each of the d channels.
    auto kernel = [&](ggml_tensor*& slot, const char* suffix, std::vector<int64_t> extents) {
        return bind(slot, (prefix + suffix).c_str(), kKernelTypes, extents);
    };
    return vec(b.norm_ff1_weight, "norm_ff1.weight", d) && vec(b.norm_ff1_bias, "norm_ff1.bias", d) &&
           mat(b.ff1_linear1_weight, "ff1.linear1.weight", d, ff) && vec(b.ff1_linear1_bias, "ff1.linear1.bias", ff) &&
           mat(b.ff1_linear2_weight, "ff1.linear2.weight", ff, d) && vec(b.ff1_linear2_bias, "ff1.linear2.bias", d) &&
           vec(b.norm_conv_weight, "norm_conv.weight", d) && vec(b.norm_conv_bias, "norm_conv.bias", d) &&
           kernel(b.pointwise1_weight, "conv.pointwise1.weight", {1, d, 2 * d}) &&
           vec(b.pointwise1_bias, "conv.pointwise1.bias", 2 * d) &&
           kernel(b.depthwise_weight, "conv.depthwise.weight", {hp.conv_kernel, 1, d}) &&
           vec(b.depthwise_bias, "conv.depthwise.bias", d) && vec(b.conv_norm_weight, "conv.ln.weight", d) &&
           vec(b.conv_norm_bias, "conv.ln.bias", d) &&
           kernel(b.pointwise2_weight, "conv.pointwise2.weight", {1, d, d}) &&
           vec(b.pointwise2_bias, "conv.pointwise2.bias", d) && vec(b.norm_attn_weight, "norm_attn.weight", d) &&
           vec(b.norm_attn_bias, "norm_attn.bias", d) && mat(b.linear_q_weight, "attn.linear_q.weight", d, d) &&
           vec(b.linear_q_bias, "attn.linear_q.bias", d) && mat(b.linear_k_weight, "attn.linear_k.weight", d, d) &&
           vec(b.linear_k_bias, "attn.linear_k.bias", d) && mat(b.linear_v_weight, "attn.linear_v.weight", d, d) &&
           vec(b.linear_v_bias, "attn.linear_v.bias", d) && mat(b.linear_out_weight, "attn.linear_out.weight", d, d) &&
           vec(b.linear_out_bias, "attn.linear_out.bias", d) && vec(b.norm_ff2_weight, "norm_ff2.weight", d) &&
           vec(b.norm_ff2_bias, "norm_ff2.bias", d) && mat(b.ff2_linear1_weight, "ff2.linear1.weight", d, ff) &&
           vec(b.ff2_linear1_bias, "ff2.linear1.bias", ff) && mat(b.ff2_linear2_weight, "ff2.linear2.weight", ff, d) &&
           vec(b.ff2_linear2_bias, "ff2.linear2.bias", d) && vec(b.norm_out_weight, "norm_out.weight", d) &&
           vec(b.norm_out_bias, "norm_out.bias", d);
}

bool bind_blocks(Binder& bind, const GigaamHparams& hp, GigaamWeights& w) {
    if (!bind.layers_present("stt.gigaam.encoder.n_layers", hp.n_layers, "enc.blocks.", ".norm_ff1.weight",
                             "encoder")) {
        return false;
    }
    // Sized once before binding: bind_block takes references into the elements, so the vector must
    // not grow while the loop fills it. assign also clears layers left by an earlier call.
    w.blocks.assign(size_t(hp.n_layers), ConformerLayerWeights{});
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        if (!bind_block(bind, i, hp, w.blocks[size_t(i)])) return false;
    }
    return true;
}

bool bind_transducer(Binder& bind, const GigaamHparams& hp, GigaamWeights& w) {
    const int64_t h = hp.pred_hidden, j = hp.joint_hidden, d = hp.d_model, v = hp.num_classes;
    if (!bind(w.embedding, "pred.embed.weight", kMatrixTypes, {h, hp.pred_vocab}) ||
        !bind.layers_present("stt.gigaam.predictor.n_layers", hp.pred_n_layers, "pred.lstm.", ".Wx", "predictor")) {
        return false;
    }
    w.lstm.assign(size_t(hp.pred_n_layers), GigaamLstmLayer{});
    for (int32_t l = 0; l < hp.pred_n_layers; ++l) {
        GigaamLstmLayer& layer = w.lstm[size_t(l)];
        // The four gates share one tensor, hence 4 * h: with pred_hidden 320, Wx and Wh each map
        // 320 inputs to 1280 outputs, and the single bias has 1280 values.
        if (!bind.formatted(layer.wx, "pred.lstm.", l, "Wx", kMatrixTypes, {h, 4 * h}) ||
            !bind.formatted(layer.wh, "pred.lstm.", l, "Wh", kMatrixTypes, {h, 4 * h}) ||
            !bind.formatted(layer.bias, "pred.lstm.", l, "bias", kVectorTypes, {4 * h})) {
            return false;
        }
    }
    // Encoder states (d) and predictor states (h) are both projected to the joint width j, so that
    // they can be combined before joint.out maps j to v classes.
    return bind(w.joint_enc_weight, "joint.enc.weight", kMatrixTypes, {d, j}) &&
           bind(w.joint_enc_bias, "joint.enc.bias", kVectorTypes, {j}) &&
           bind(w.joint_pred_weight, "joint.pred.weight", kMatrixTypes, {h, j}) &&
           bind(w.joint_pred_bias, "joint.pred.bias", kVectorTypes, {j}) &&
           bind(w.joint_out_weight, "joint.out.weight", kMatrixTypes, {j, v}) &&
           bind(w.joint_out_bias, "joint.out.bias", kVectorTypes, {v});
}

bool bind_ctc(Binder& bind, const GigaamHparams& hp, GigaamWeights& w) {
    const int64_t v = hp.head_num_classes;
    // The projection is stored as a convolution kernel of width 1, hence the three extents and the
    // kernel types; it acts as a linear map from d_model to v on each frame.
    return bind(w.ctc_weight, "head.ctc.weight", kKernelTypes, {1, hp.d_model, v}) &&
           bind(w.ctc_bias, "head.ctc.bias", kVectorTypes, {v});
}

}  // namespace

auralis_status gigaam_weights(ggml_context* ctx, const GigaamHparams& hp, GigaamWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kGigaamLogPrefix);
    const int64_t d = hp.d_model, k = hp.subs_kernel_size;
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, so 400 gives 201. The filterbank is
    // checked against the vector types although it has two extents. conv.2 takes as input the d
    // channels that conv.0 puts out.
    const bool ok = bind(w.mel_filterbank, "frontend.mel_filterbank", kVectorTypes, {hp.n_fft / 2 + 1, hp.num_mels}) &&
                    bind(w.window, "frontend.window", kVectorTypes, {hp.win_length}) &&
                    bind(w.conv0_weight, "enc.pre_encode.conv.0.weight", kKernelTypes, {k, hp.feat_in, d}) &&
                    bind(w.conv0_bias, "enc.pre_encode.conv.0.bias", kVectorTypes, {d}) &&
                    bind(w.conv2_weight, "enc.pre_encode.conv.2.weight", kKernelTypes, {k, d, d}) &&
                    bind(w.conv2_bias, "enc.pre_encode.conv.2.bias", kVectorTypes, {d}) && bind_blocks(bind, hp, w);
    if (!ok) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // Any head kind other than kRnnt is bound as CTC.
    const bool head = hp.head_kind == GigaamHeadKind::kRnnt ? bind_transducer(bind, hp, w) : bind_ctc(bind, hp, w);
    return head ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::gigaam
