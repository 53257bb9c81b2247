#include "arch/sensevoice/sensevoice_weights.h"

#include <string>

#include "base/log.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

bool bind_block(Binder& bind, const std::string& prefix, int64_t width, const SenseVoiceHparams& hp,
                SanmBlockWeights& b) {
    const int64_t d = hp.d_model, ff = hp.d_ff;
    auto name = [&](const char* suffix) { return prefix + suffix; };
    return bind(b.norm_attn_weight, name(".norm_attn.weight").c_str(), kVectorTypes, {width}) &&
           bind(b.norm_attn_bias, name(".norm_attn.bias").c_str(), kVectorTypes, {width}) &&
           bind(b.qkv_weight, name(".attn.qkv.weight").c_str(), kMatrixTypes, {width, 3 * d}) &&
           bind(b.qkv_bias, name(".attn.qkv.bias").c_str(), kVectorTypes, {3 * d}) &&
           bind(b.out_weight, name(".attn.out.weight").c_str(), kMatrixTypes, {d, d}) &&
           bind(b.out_bias, name(".attn.out.bias").c_str(), kVectorTypes, {d}) &&
           bind(b.fsmn_weight, name(".attn.fsmn.weight").c_str(), kKernelTypes, {hp.kernel_size, 1, d}) &&
           bind(b.norm_ffn_weight, name(".norm_ffn.weight").c_str(), kVectorTypes, {d}) &&
           bind(b.norm_ffn_bias, name(".norm_ffn.bias").c_str(), kVectorTypes, {d}) &&
           bind(b.fc1_weight, name(".ffn.fc1.weight").c_str(), kMatrixTypes, {d, ff}) &&
           bind(b.fc1_bias, name(".ffn.fc1.bias").c_str(), kVectorTypes, {ff}) &&
           bind(b.fc2_weight, name(".ffn.fc2.weight").c_str(), kMatrixTypes, {ff, d}) &&
           bind(b.fc2_bias, name(".ffn.fc2.bias").c_str(), kVectorTypes, {d});
}

bool bind_stack(Binder& bind, const char* key, const char* prefix, int32_t count, const SenseVoiceHparams& hp,
                std::vector<SanmBlockWeights>& blocks) {
    if (!bind.layers_present(key, count, prefix, ".attn.qkv.weight", "encoder")) return false;
    blocks.assign(size_t(count), SanmBlockWeights{});
    for (int32_t i = 0; i < count; ++i) {
        if (!bind_block(bind, prefix + std::to_string(i), hp.d_model, hp, blocks[size_t(i)])) return false;
    }
    return true;
}

}  // namespace

auralis_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHparams& hp, SenseVoiceWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (hp.vocab_size <= 0) {
        engine_log(kLogError, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                   hp.vocab_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    Binder bind(ctx, kSenseVoiceLogPrefix);
    const int64_t d = hp.d_model, in = hp.d_input, vocab = hp.vocab_size;
    const bool ok =
        bind(w.cmvn_shift, "frontend.cmvn.shift", kVectorTypes, {in}) &&
        bind(w.cmvn_scale, "frontend.cmvn.scale", kVectorTypes, {in}) &&
        bind(w.prefix_table, "enc.embed.weight", kVectorTypes, {in, kSenseVoicePrefixRows}) &&
        bind_block(bind, "enc.encoders0.0", in, hp, w.first_block) &&
        bind_stack(bind, "stt.sensevoice.encoder.n_blocks", "enc.encoders.", hp.n_blocks - 1, hp, w.blocks) &&
        bind(w.after_norm_weight, "enc.after_norm.weight", kVectorTypes, {d}) &&
        bind(w.after_norm_bias, "enc.after_norm.bias", kVectorTypes, {d}) &&
        bind_stack(bind, "stt.sensevoice.encoder.tp_blocks", "enc.tp_encoders.", hp.tp_blocks, hp, w.tp_blocks) &&
        bind(w.tp_norm_weight, "enc.tp_norm.weight", kVectorTypes, {d}) &&
        bind(w.tp_norm_bias, "enc.tp_norm.bias", kVectorTypes, {d}) &&
        bind(w.ctc_weight, "ctc.head.weight", kMatrixTypes, {d, vocab}) &&
        bind(w.ctc_bias, "ctc.head.bias", kVectorTypes, {vocab});
    return ok ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis
