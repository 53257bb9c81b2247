#include "family/encdec/encdec_model.h"

#include <string>

#include "base/log.h"
#include "base/switches.h"
#include "blocks/conformer/load_conversions.h"
#include "runtime/arch_hooks.h"

namespace auralis {

namespace {

// One tensor "<prefix><layer>.<group>.<leaf>" (group may be empty).
bool bind_layer_tensor(Binder& bind, ggml_tensor*& slot, const char* prefix, int layer, const std::string& suffix,
                       const std::vector<ggml_type>& types, const std::vector<int64_t>& extents) {
    return bind.formatted(slot, prefix, layer, suffix.c_str(), types, extents);
}

bool bind_norm(Binder& bind, const char* prefix, int layer, const char* norm, int64_t h, ggml_tensor*& weight,
               ggml_tensor*& bias) {
    const std::string base(norm);
    return bind_layer_tensor(bind, weight, prefix, layer, base + ".weight", kVectorTypes, {h}) &&
           bind_layer_tensor(bind, bias, prefix, layer, base + ".bias", kVectorTypes, {h});
}

bool bind_linear(Binder& bind, const char* prefix, int layer, const std::string& base, int64_t in, int64_t out,
                 ggml_tensor*& weight, ggml_tensor*& bias) {
    return bind_layer_tensor(bind, weight, prefix, layer, base + ".weight", kMatrixTypes, {in, out}) &&
           bind_layer_tensor(bind, bias, prefix, layer, base + ".bias", kVectorTypes, {out});
}

bool bind_attention(Binder& bind, const DecoderTensorNames& n, int layer, const char* attn, int64_t h,
                    AttentionProjections& p) {
    const std::string base = std::string(attn) + ".";
    return bind_linear(bind, n.layer_prefix, layer, base + "q", h, h, p.q_w, p.q_b) &&
           bind_linear(bind, n.layer_prefix, layer, base + "k", h, h, p.k_w, p.k_b) &&
           bind_linear(bind, n.layer_prefix, layer, base + "v", h, h, p.v_w, p.v_b) &&
           bind_linear(bind, n.layer_prefix, layer, base + n.out, h, h, p.out_w, p.out_b);
}

bool bind_layer(Binder& bind, const EncDecHparams& hp, const DecoderTensorNames& n, int layer, DecoderBlockWeights& w) {
    const int64_t h = hp.dec_hidden, inner = hp.dec_inner;
    AttentionProjections self, cross;
    const bool bound =
        bind_norm(bind, n.layer_prefix, layer, n.norm_self, h, w.norm_self_weight, w.norm_self_bias) &&
        bind_attention(bind, n, layer, n.self_attn, h, self) &&
        bind_norm(bind, n.layer_prefix, layer, n.norm_cross, h, w.norm_cross_weight, w.norm_cross_bias) &&
        bind_attention(bind, n, layer, n.cross_attn, h, cross) &&
        bind_norm(bind, n.layer_prefix, layer, n.norm_ff, h, w.norm_ff_weight, w.norm_ff_bias) &&
        bind_linear(bind, n.layer_prefix, layer, n.ff_in, h, inner, w.ff_in_weight, w.ff_in_bias) &&
        bind_linear(bind, n.layer_prefix, layer, n.ff_out, inner, h, w.ff_out_weight, w.ff_out_bias);
    if (!bound) return false;
    w.self_attention = self;
    w.cross_attention = cross;
    return true;
}

}  // namespace

EncDecModel::~EncDecModel() noexcept(false) {
    guarded_buffer_free(qbias_buffer);
    if (qbias_ctx != nullptr) ggml_free(qbias_ctx);
    guarded_buffer_free(bn_buffer);
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    guarded_buffer_free(promoted_buffer);
    if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
    release_mapped_weights(&storage);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    free_device_backends(&devices);
}

EncDecSession::~EncDecSession() noexcept(false) { enc_dec_kv_free(cache); }

void EncDecSession::on_run_end() { encoder_output = nullptr; }

bool bind_decoder_layers(Binder& bind, const EncDecHparams& hp, const DecoderTensorNames& names, const char* layers_key,
                         std::vector<DecoderBlockWeights>& layers) {
    const std::string first = std::string(".") + names.norm_self + ".weight";
    if (!bind.layers_present(layers_key, hp.dec_n_layers, names.layer_prefix, first.c_str(), "decoder")) return false;
    layers.assign(size_t(hp.dec_n_layers), DecoderBlockWeights{});
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        if (!bind_layer(bind, hp, names, l, layers[size_t(l)])) return false;
    }
    return true;
}

bool bind_token_embedding(ggml_context* ctx, int64_t hidden, int64_t rows, const char* tag, ggml_tensor*& slot) {
    constexpr const char* kName = "dec.embed.token.weight";
    ggml_tensor* t = ctx != nullptr ? ggml_get_tensor(ctx, kName) : nullptr;
    if (t == nullptr) {
        engine_log(kLogError, "%s: missing tensor \"%s\"", tag, kName);
        return false;
    }
    if (rows > 0 && (t->ne[0] != hidden || t->ne[1] != rows)) {
        engine_log(kLogError, "%s: %s shape [%lld,%lld] expected [%lld,%lld]", tag, kName,
                   static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(hidden),
                   static_cast<long long>(rows));
        return false;
    }
    if (t->ne[0] != hidden) {
        engine_log(kLogError, "%s: %s ne[0]=%lld, expected %lld", tag, kName, static_cast<long long>(t->ne[0]),
                   static_cast<long long>(hidden));
        return false;
    }
    // The rows are gathered and multiplied: a type ggml cannot gather or
    // multiply, or extra extents, would abort the process.
    if (tensor_checked(ctx, kName, kMatrixTypes, {hidden, t->ne[1]}, tag) == nullptr) return false;
    slot = t;
    return true;
}

bool vocabulary_fits_embedding(const Tokenizer& vocabulary, const ggml_tensor* embedding, const char* tag) {
    const int64_t tokens = int64_t(vocabulary.tokens.size());
    if (tokens <= embedding->ne[1]) return true;
    engine_log(kLogError, "%s: the tokenizer has %lld tokens but dec.embed.token.weight only %lld rows", tag,
               static_cast<long long>(tokens), static_cast<long long>(embedding->ne[1]));
    return false;
}

auralis_status fuse_query_bias(EncDecModel& model) {
    std::vector<ConformerLayerWeights>& blocks = model.weights.blocks;
    if (blocks.empty()) return AURALIS_STATUS_OK;
    const char* tag = model.traits->name;
    std::vector<std::vector<float>> fused(2 * blocks.size());
    TensorUpload upload(2 * blocks.size(), tag);
    size_t count = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        ConformerLayerWeights& b = blocks[i];
        if (b.linear_q_bias == nullptr) continue;
        std::vector<float> bias;
        std::vector<float>& u = fused[2 * i];
        std::vector<float>& v = fused[2 * i + 1];
        if (!tensor_to_f32(b.linear_q_bias, bias, tag) || !tensor_to_f32(b.pos_bias_u, u, tag) ||
            !tensor_to_f32(b.pos_bias_v, v, tag) || bias.size() != u.size() || bias.size() != v.size()) {
            engine_log(kLogError, "%s: cannot read the query and position biases of encoder block %zu", tag, i);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        for (size_t j = 0; j < bias.size(); ++j) {
            u[j] += bias[j];
            v[j] += bias[j];
        }
        const std::vector<int64_t> extents{b.pos_bias_u->ne[0], b.pos_bias_u->ne[1]};
        upload.add(&b.pos_bias_u, extents, &u);
        upload.add(&b.pos_bias_v, extents, &v);
        b.linear_q_bias = nullptr;
        ++count;
    }
    if (count == 0) return AURALIS_STATUS_OK;
    if (!upload.build(model.devices.primary, &model.qbias_ctx, &model.qbias_buffer)) {
        engine_log(kLogError, "%s: fused position biases: allocation failed", tag);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(model.qbias_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    engine_log(kLogInfo, "%s: fused Q bias into pos_u/pos_v for %zu encoder blocks", tag, count);
    return AURALIS_STATUS_OK;
}

auralis_status place_and_transform(EncDecModel& model, const ModelFile& file, gguf_context* gguf,
                                   const auralis_model_params& params) {
    const char* tag = model.traits->name;
    if (auto s = place_model_weights(model, file, gguf, model.weight_ctx, params, tag, model.devices, model.storage); s)
        return s;
    if (auto s = fold_batch_norms(model.devices.backends.back(), model.hp.encoder, model.weights, &model.bn_ctx,
                                  &model.bn_buffer);
        s) {
        return s;
    }
    if (model.traits->fuse_query_bias) {
        if (auto s = fuse_query_bias(model); s) return s;
    }
    return promote_conv_pw_f32(model.devices, model.weights.blocks, tag, &model.promoted_ctx, &model.promoted_buffer);
}

auralis_status encdec_init_context(auralis_model* model, const arch_ops* ops, const auralis_session_params* params,
                                   auralis_session** out) {
    return new_session<EncDecSession>(model, ops, params, out, [model](EncDecSession& session) {
        const auto& devices = static_cast<const EncDecModel*>(model)->devices;
        session.enc_flash = devices.primary_kind != BackendKind::kMetal;
        session.dec_flash = true;
        flash_attn_choice(&session.enc_flash, &session.dec_flash);
        return AURALIS_STATUS_OK;
    });
}

}  // namespace auralis
