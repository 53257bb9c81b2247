#include "arch/parakeet/parakeet_weights.h"

#include <cstdio>

#include "base/log.h"
#include "runtime/weights.h"

namespace auralis {

namespace {

constexpr const char* kTag = "parakeet";

const std::vector<ggml_type> kF32{GGML_TYPE_F32};
const std::vector<ggml_type> kFloat{GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kMatrix{GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                     GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                     GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Binds one tensor; false after tensor_checked has logged why.
class Binder {
public:
    explicit Binder(ggml_context* ctx) : ctx_(ctx) {}

    bool operator()(ggml_tensor*& slot, const char* name, const std::vector<ggml_type>& types,
                    const std::vector<int64_t>& extents) {
        slot = tensor_checked(ctx_, name, types, extents, kTag);
        return slot != nullptr;
    }

    // The same for the name "<prefix><number>.<suffix>".
    bool formatted(ggml_tensor*& slot, const char* prefix, int value, const char* suffix,
                   const std::vector<ggml_type>& types, const std::vector<int64_t>& extents) {
        char name[128];
        std::snprintf(name, sizeof(name), "%s%d.%s", prefix, value, suffix);
        return (*this)(slot, name, types, extents);
    }

private:
    ggml_context* ctx_;
};

// A layer count sizes a list of records: it must not exceed the layers the
// file holds, counted by one tensor every layer has.
bool layers_present(const ggml_context* ctx, const char* key, int32_t count, const char* prefix, const char* suffix,
                    const char* what) {
    const int64_t present = count_numbered_tensors(ctx, prefix, suffix);
    if (count <= present) return true;
    engine_log(kLogError, "parakeet: %s (%d) exceeds the %lld %s layers in the file", key, count,
               static_cast<long long>(present), what);
    return false;
}

bool bind_pre_encode(Binder& bind, const ParakeetHparams& hp, PreEncodeWeights& p) {
    const int64_t c = hp.subsampling_channels, d = hp.d_model;
    return bind(p.conv0_weight, "enc.pre_encode.conv.0.weight", kFloat, {3, 3, 1, c}) &&
           bind(p.conv0_bias, "enc.pre_encode.conv.0.bias", kF32, {c}) &&
           bind(p.conv2_weight, "enc.pre_encode.conv.2.weight", kFloat, {3, 3, 1, c}) &&
           bind(p.conv2_bias, "enc.pre_encode.conv.2.bias", kF32, {c}) &&
           bind(p.conv3_weight, "enc.pre_encode.conv.3.weight", kFloat, {1, 1, c, c}) &&
           bind(p.conv3_bias, "enc.pre_encode.conv.3.bias", kF32, {c}) &&
           bind(p.conv5_weight, "enc.pre_encode.conv.5.weight", kFloat, {3, 3, 1, c}) &&
           bind(p.conv5_bias, "enc.pre_encode.conv.5.bias", kF32, {c}) &&
           bind(p.conv6_weight, "enc.pre_encode.conv.6.weight", kFloat, {1, 1, c, c}) &&
           bind(p.conv6_bias, "enc.pre_encode.conv.6.bias", kF32, {c}) &&
           bind(p.out_weight, "enc.pre_encode.out.weight", kMatrix, {parakeet_subsampled_mels(hp) * c, d}) &&
           bind(p.out_bias, "enc.pre_encode.out.bias", kF32, {d});
}

bool bind_block(Binder& bind, const ParakeetHparams& hp, int i, ConformerLayerWeights& b, BatchNormTensors& bn) {
    const int64_t d = hp.d_model, f = hp.d_ff, k = hp.conv_kernel, h = hp.n_heads, dh = h < 1 ? 0 : d / h;
    const char* p = "enc.blocks.";
    auto t = [&](ggml_tensor*& slot, const char* suffix, const std::vector<ggml_type>& types,
                 const std::vector<int64_t>& extents) { return bind.formatted(slot, p, i, suffix, types, extents); };
    const bool layer_norm = hp.conv_norm_type == kConvLayerNorm;
    ggml_tensor*& conv_norm_w = layer_norm ? b.conv_norm_weight : bn.weight;
    ggml_tensor*& conv_norm_b = layer_norm ? b.conv_norm_bias : bn.bias;
    bool ok = t(b.norm_ff1_weight, "norm_ff1.weight", kF32, {d}) && t(b.norm_ff1_bias, "norm_ff1.bias", kF32, {d}) &&
              t(b.ff1_linear1_weight, "ff1.linear1.weight", kMatrix, {d, f}) &&
              t(b.ff1_linear2_weight, "ff1.linear2.weight", kMatrix, {f, d}) &&
              t(b.norm_attn_weight, "norm_attn.weight", kF32, {d}) &&
              t(b.norm_attn_bias, "norm_attn.bias", kF32, {d}) &&
              t(b.linear_q_weight, "attn.linear_q.weight", kMatrix, {d, d}) &&
              t(b.linear_k_weight, "attn.linear_k.weight", kMatrix, {d, d}) &&
              t(b.linear_v_weight, "attn.linear_v.weight", kMatrix, {d, d}) &&
              t(b.linear_out_weight, "attn.linear_out.weight", kMatrix, {d, d}) &&
              t(b.linear_pos_weight, "attn.linear_pos.weight", kMatrix, {d, d}) &&
              t(b.pos_bias_u, "attn.pos_bias_u", kF32, {dh, h}) && t(b.pos_bias_v, "attn.pos_bias_v", kF32, {dh, h}) &&
              t(b.norm_conv_weight, "norm_conv.weight", kF32, {d}) &&
              t(b.norm_conv_bias, "norm_conv.bias", kF32, {d}) &&
              t(b.pointwise1_weight, "conv.pointwise1.weight", kFloat, {1, d, 2 * d}) &&
              t(b.depthwise_weight, "conv.depthwise.weight", kFloat, {k, 1, d}) &&
              t(b.pointwise2_weight, "conv.pointwise2.weight", kFloat, {1, d, d}) &&
              t(conv_norm_w, "conv.bn.weight", kF32, {d}) && t(conv_norm_b, "conv.bn.bias", kF32, {d});
    if (ok && !layer_norm) {
        ok = t(bn.running_mean, "conv.bn.running_mean", kF32, {d}) &&
             t(bn.running_var, "conv.bn.running_var", kF32, {d});
    }
    ok = ok && t(b.norm_ff2_weight, "norm_ff2.weight", kF32, {d}) && t(b.norm_ff2_bias, "norm_ff2.bias", kF32, {d}) &&
         t(b.ff2_linear1_weight, "ff2.linear1.weight", kMatrix, {d, f}) &&
         t(b.ff2_linear2_weight, "ff2.linear2.weight", kMatrix, {f, d}) &&
         t(b.norm_out_weight, "norm_out.weight", kF32, {d}) && t(b.norm_out_bias, "norm_out.bias", kF32, {d});
    if (ok && hp.use_bias) {
        ok = t(b.ff1_linear1_bias, "ff1.linear1.bias", kF32, {f}) &&
             t(b.ff1_linear2_bias, "ff1.linear2.bias", kF32, {d}) &&
             t(b.linear_q_bias, "attn.linear_q.bias", kF32, {d}) &&
             t(b.linear_k_bias, "attn.linear_k.bias", kF32, {d}) &&
             t(b.linear_v_bias, "attn.linear_v.bias", kF32, {d}) &&
             t(b.linear_out_bias, "attn.linear_out.bias", kF32, {d}) &&
             t(b.pointwise1_bias, "conv.pointwise1.bias", kF32, {2 * d}) &&
             t(b.depthwise_bias, "conv.depthwise.bias", kF32, {d}) &&
             t(b.pointwise2_bias, "conv.pointwise2.bias", kF32, {d}) &&
             t(b.ff2_linear1_bias, "ff2.linear1.bias", kF32, {f}) &&
             t(b.ff2_linear2_bias, "ff2.linear2.bias", kF32, {d});
    }
    return ok;
}

bool bind_ctc(ggml_context* ctx, Binder& bind, ParakeetHparams& hp, ParakeetWeights& w) {
    const ggml_tensor* head = ggml_get_tensor(ctx, "head.ctc.weight");
    if (head == nullptr) {
        engine_log(kLogError, "parakeet: missing tensor \"head.ctc.weight\"");
        return false;
    }
    const int64_t n = head->ne[2];
    if (n < 2) {
        engine_log(kLogError, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
        return false;
    }
    if (!bind(w.ctc_w, "head.ctc.weight", kMatrix, {1, hp.d_model, n}) || !bind(w.ctc_b, "head.ctc.bias", kF32, {n})) {
        return false;
    }
    hp.ctc_classes = static_cast<int32_t>(n);
    return true;
}

bool bind_transducer(ggml_context* ctx, Binder& bind, const ParakeetHparams& hp, ParakeetWeights& w) {
    const int64_t h = hp.predictor_hidden, v = hp.predictor_vocab, j = hp.joint_hidden;
    if (!bind(w.pred_embed, "pred.embed.weight", kMatrix, {h, v})) return false;
    if (!layers_present(ctx, "stt.parakeet.predictor.n_layers", hp.predictor_layers, "pred.lstm.", ".Wx", "predictor")) {
        return false;
    }
    w.pred_layers.assign(static_cast<size_t>(hp.predictor_layers), LstmLayerWeights{});
    for (int i = 0; i < hp.predictor_layers; ++i) {
        LstmLayerWeights& layer = w.pred_layers[static_cast<size_t>(i)];
        if (!bind.formatted(layer.wx, "pred.lstm.", i, "Wx", kMatrix, {h, 4 * h}) ||
            !bind.formatted(layer.wh, "pred.lstm.", i, "Wh", kMatrix, {h, 4 * h}) ||
            !bind.formatted(layer.bias, "pred.lstm.", i, "bias", kF32, {4 * h})) {
            return false;
        }
    }
    const int64_t n = v + hp.joint_extra_outputs;
    return bind(w.joint_enc_w, "joint.enc.weight", kMatrix, {hp.d_model, j}) &&
           bind(w.joint_enc_b, "joint.enc.bias", kF32, {j}) &&
           bind(w.joint_pred_w, "joint.pred.weight", kMatrix, {h, j}) &&
           bind(w.joint_pred_b, "joint.pred.bias", kF32, {j}) &&
           bind(w.joint_out_w, "joint.out.weight", kMatrix, {j, n}) && bind(w.joint_out_b, "joint.out.bias", kF32, {n});
}

bool bind_prompt(Binder& bind, const ParakeetHparams& hp, ParakeetWeights& w) {
    const int64_t d = hp.d_model, hidden = hp.prompt_hidden;
    return bind(w.prompt_w0, "prompt.mlp.0.weight", kMatrix, {d + hp.num_prompts, hidden}) &&
           bind(w.prompt_b0, "prompt.mlp.0.bias", kF32, {hidden}) &&
           bind(w.prompt_w2, "prompt.mlp.2.weight", kMatrix, {hidden, d}) &&
           bind(w.prompt_b2, "prompt.mlp.2.bias", kF32, {d});
}

bool bind_speaker_kernels(Binder& bind, const ParakeetHparams& hp, ParakeetWeights& w) {
    const int64_t d = hp.d_model;
    w.speaker_kernels.clear();
    w.speaker_kernels.reserve(hp.spk_kernel_layers.size());
    for (int32_t layer : hp.spk_kernel_layers) {
        SpeakerKernelWeights k;
        k.layer = layer;
        k.has_background = hp.add_bg_spk_kernel;
        const char* fg = "enc.spk_kernel.";
        const char* bg = "enc.bg_spk_kernel.";
        bool ok = bind.formatted(k.w0, fg, layer, "0.weight", kMatrix, {d, d}) &&
                  bind.formatted(k.b0, fg, layer, "0.bias", kF32, {d}) &&
                  bind.formatted(k.w3, fg, layer, "3.weight", kMatrix, {d, d}) &&
                  bind.formatted(k.b3, fg, layer, "3.bias", kF32, {d});
        if (ok && k.has_background) {
            ok = bind.formatted(k.bg_w0, bg, layer, "0.weight", kMatrix, {d, d}) &&
                 bind.formatted(k.bg_b0, bg, layer, "0.bias", kF32, {d}) &&
                 bind.formatted(k.bg_w3, bg, layer, "3.weight", kMatrix, {d, d}) &&
                 bind.formatted(k.bg_b3, bg, layer, "3.bias", kF32, {d});
        }
        if (!ok) return false;
        w.speaker_kernels.push_back(k);
    }
    return true;
}

bool bind_vad_head(Binder& bind, const ParakeetHparams& hp, ParakeetWeights& w) {
    const int64_t d = hp.d_model, hv = hp.vad_hidden, kv = hp.vad_context_kernel;
    return bind(w.vad_proj_w, "vad.proj.weight", kFloat, {1, d, hv}) && bind(w.vad_proj_b, "vad.proj.bias", kF32, {hv}) &&
           bind(w.vad_ctx_w, "vad.ctx.weight", kFloat, {kv, hv, hv}) && bind(w.vad_ctx_b, "vad.ctx.bias", kF32, {hv}) &&
           bind(w.vad_out_w, "vad.out.weight", kFloat, {1, hv, 1}) && bind(w.vad_out_b, "vad.out.bias", kF32, {1});
}

}  // namespace

int64_t parakeet_subsampled_mels(const ParakeetHparams& hp) {
    const int64_t m = hp.num_mels;
    if (hp.att_context_style == kAttChunkedLimited) return ((m / 2 + 1) / 2 + 1) / 2 + 1;
    return (((m - 1) / 2) / 2) / 2 + 1;
}

auralis_status parakeet_weights(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx);
    if (!bind_pre_encode(bind, hp, w.pre_encode)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (!layers_present(ctx, "stt.parakeet.encoder.n_layers", hp.n_layers, "enc.blocks.", ".norm_ff1.weight",
                        "encoder")) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    w.blocks.assign(static_cast<size_t>(hp.n_layers), ConformerLayerWeights{});
    w.batch_norms.assign(static_cast<size_t>(hp.n_layers), BatchNormTensors{});
    for (int i = 0; i < hp.n_layers; ++i) {
        if (!bind_block(bind, hp, i, w.blocks[size_t(i)], w.batch_norms[size_t(i)])) {
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
    }
    const bool head_ok = hp.head_kind == kHeadCtc ? bind_ctc(ctx, bind, hp, w) : bind_transducer(ctx, bind, hp, w);
    if (!head_ok) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (hp.has_prompt && !bind_prompt(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (hp.has_speaker_kernels && !bind_speaker_kernels(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (hp.has_vad_head && !bind_vad_head(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
