#include "arch/moonshine/moonshine_hparams.h"

#include <utility>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "family/moonshine/moonshine_key_readers.h"

namespace auralis {

namespace {

constexpr const char* kTag = kMoonshineLogPrefix;

auralis_status read_encoder(const gguf_context* meta, MoonshineHparams& hp) {
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.encoder.n_layers", kTag, hp.enc_n_layers); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.encoder.d_model", kTag, hp.enc_d_model); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.encoder.n_heads", kTag, hp.enc_n_heads); s) return s;
    if (auto s = gguf_opt_u32(meta, "stt.moonshine.encoder.n_kv_heads", kTag, hp.enc_n_heads, hp.enc_n_kv_heads); s) {
        return s;
    }
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.encoder.ffn_dim", kTag, hp.enc_ffn_dim); s) return s;
    return gguf_req_str(meta, "stt.moonshine.encoder.activation", kTag, hp.enc_activation);
}

auralis_status read_decoder(const gguf_context* meta, MoonshineHparams& hp) {
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.decoder.n_layers", kTag, hp.dec_n_layers); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.decoder.d_model", kTag, hp.dec_d_model); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.decoder.n_heads", kTag, hp.dec_n_heads); s) return s;
    if (auto s = gguf_opt_u32(meta, "stt.moonshine.decoder.n_kv_heads", kTag, hp.dec_n_heads, hp.dec_n_kv_heads); s) {
        return s;
    }
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.decoder.ffn_dim", kTag, hp.dec_ffn_dim); s) return s;
    if (auto s = gguf_req_str(meta, "stt.moonshine.decoder.activation", kTag, hp.dec_activation); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.decoder.vocab_size", kTag, hp.dec_vocab_size); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine.decoder.max_position_embeddings", kTag,
                                   hp.dec_max_position_embeddings);
        s) {
        return s;
    }
    return gguf_opt_bool(meta, "stt.moonshine.decoder.tie_word_embeddings", kTag, true, hp.tie_word_embeddings);
}

auralis_status read_tokens_and_attention(const gguf_context* meta, MoonshineHparams& hp) {
    const std::pair<const char*, int32_t*> ids[] = {
        {"stt.moonshine.bos_token_id", &hp.bos_token_id},
        {"stt.moonshine.eos_token_id", &hp.eos_token_id},
        {"stt.moonshine.pad_token_id", &hp.pad_token_id},
        {"stt.moonshine.decoder_start_token_id", &hp.decoder_start_token_id},
    };
    for (const auto& [key, field] : ids) {
        if (auto s = moonshine_req_u32(meta, key, kTag, *field); s) return s;
    }
    if (auto s = kv_get_f32(meta, "stt.moonshine.partial_rotary_factor", kTag, 0.9f, hp.partial_rotary_factor); s) {
        return s;
    }
    if (auto s = kv_get_f32(meta, "stt.moonshine.rope_theta", kTag, 10000.0f, hp.rope_theta); s) return s;
    if (auto s = gguf_opt_bool(meta, "stt.moonshine.attention_bias", kTag, false, hp.attention_bias); s) return s;
    return gguf_opt_u32(meta, "stt.moonshine.pad_head_dim_to_multiple_of", kTag, 0, hp.pad_head_dim_to_multiple_of);
}

auralis_status read_stem_and_frontend(const gguf_context* meta, MoonshineHparams& hp) {
    if (auto s = gguf_read_int_array(meta, "stt.moonshine.conv_stem.channels", kTag, hp.conv_channels); s) return s;
    if (auto s = gguf_read_int_array(meta, "stt.moonshine.conv_stem.kernel_sizes", kTag, hp.conv_kernel_sizes); s) {
        return s;
    }
    if (auto s = gguf_read_int_array(meta, "stt.moonshine.conv_stem.strides", kTag, hp.conv_strides); s) return s;
    if (auto s = gguf_opt_u32(meta, "stt.moonshine.conv_stem.groupnorm_num_groups", kTag, 1, hp.groupnorm_num_groups);
        s) {
        return s;
    }
    if (auto s = kv_get_f32(meta, "stt.moonshine.conv_stem.groupnorm_eps", kTag, 1e-5f, hp.groupnorm_eps); s) return s;
    if (auto s = gguf_req_str(meta, "stt.frontend.type", kTag, hp.frontend_type); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.frontend.sample_rate", kTag, hp.sample_rate); s) return s;
    if (auto s = gguf_opt_bool(meta, "stt.capability.lang_detect", kTag, false, hp.lang_detect); s) return s;
    if (auto s = gguf_opt_bool(meta, "stt.capability.translate", kTag, false, hp.translate); s) return s;
    return gguf_opt_bool(meta, "stt.capability.timestamps", kTag, false, hp.timestamps);
}

auralis_status check_sizes(const MoonshineHparams& hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0) {
        return moonshine_refuse("moonshine: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return moonshine_refuse("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                                hp.enc_n_heads);
    }
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.dec_max_position_embeddings <= 0 || hp.dec_vocab_size <= 0) {
        return moonshine_refuse("moonshine: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return moonshine_refuse("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                                hp.dec_n_heads);
    }
    if (hp.enc_d_model != hp.dec_d_model) {
        return moonshine_refuse("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                                hp.enc_d_model, hp.dec_d_model);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_kinds(const MoonshineHparams& hp) {
    if (hp.enc_activation != "gelu") {
        return moonshine_refuse("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                                hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return moonshine_refuse("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                                hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return moonshine_refuse(
            "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
            "tensor)");
    }
    if (hp.attention_bias) {
        return moonshine_refuse(
            "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    }
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return moonshine_refuse("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                                double(hp.partial_rotary_factor));
    }
    if (hp.frontend_type != "raw") {
        return moonshine_refuse("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    }
    if (hp.sample_rate != 16000)
        return moonshine_refuse("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    return AURALIS_STATUS_OK;
}

auralis_status check_stem(const MoonshineHparams& hp) {
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) {
        return moonshine_refuse(
            "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
            hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    }
    const auto& c = hp.conv_channels;
    if (c[0] != hp.enc_d_model || c[2] != hp.enc_d_model) {
        return moonshine_refuse("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1],
                                c[2], hp.enc_d_model);
    }
    // A stride of 0 would divide by zero when frames are counted, and a
    // kernel or channel count below 1 sizes nothing.
    for (size_t i = 0; i < 3; ++i) {
        if (c[i] < 1 || hp.conv_kernel_sizes[i] < 1 || hp.conv_strides[i] < 1) {
            return moonshine_refuse(
                "moonshine: conv stem layer %zu has channels=%d, kernel_size=%d, stride=%d; each must be at least 1", i,
                c[i], hp.conv_kernel_sizes[i], hp.conv_strides[i]);
        }
    }
    if (hp.groupnorm_num_groups != 1) {
        return moonshine_refuse("moonshine: only num_groups=1 GroupNorm is supported (got %d)",
                                hp.groupnorm_num_groups);
    }
    return AURALIS_STATUS_OK;
}

// What the caches and heads are sized from before any tensor checks it, and
// the reals the encoder's norm and the rotary embedding take.
auralis_status check_ranges(const MoonshineHparams& hp) {
    if (auto s = check_values(
            kTag, {{"stt.moonshine.decoder.max_position_embeddings", hp.dec_max_position_embeddings,
                    kMoonshineDecoderPositions},
                   {"stt.moonshine.pad_head_dim_to_multiple_of", hp.pad_head_dim_to_multiple_of, kMoonshineHeadPadding},
                   {"stt.moonshine.rope_theta", hp.rope_theta, kPositiveReal},
                   {"stt.moonshine.conv_stem.groupnorm_eps", hp.groupnorm_eps, kEpsilon}});
        s) {
        return s;
    }
    const char* factor = "stt.moonshine.partial_rotary_factor";
    if (auto s = moonshine_check_rotary(kTag, factor, hp.partial_rotary_factor, hp.enc_d_model / hp.enc_n_heads); s) {
        return s;
    }
    return moonshine_check_rotary(kTag, factor, hp.partial_rotary_factor, hp.dec_d_model / hp.dec_n_heads);
}

auralis_status check_special_ids(const MoonshineHparams& hp) {
    const int32_t ids[4] = {hp.bos_token_id, hp.eos_token_id, hp.pad_token_id, hp.decoder_start_token_id};
    return moonshine_check_special_ids(ids, hp.dec_vocab_size, kTag, "stt.moonshine.decoder.vocab_size");
}

}  // namespace

auralis_status moonshine_hparams(const gguf_context* meta, MoonshineHparams& hp) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_encoder(meta, hp); s) return s;
    if (auto s = read_decoder(meta, hp); s) return s;
    if (auto s = read_tokens_and_attention(meta, hp); s) return s;
    if (auto s = read_stem_and_frontend(meta, hp); s) return s;
    if (auto s = check_sizes(hp); s) return s;
    if (auto s = check_kinds(hp); s) return s;
    if (auto s = check_ranges(hp); s) return s;
    if (auto s = check_stem(hp); s) return s;
    return check_special_ids(hp);
}

int32_t moonshine_encoder_frames(const MoonshineHparams& hp, int64_t n_samples) {
    if (hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
    int64_t length = n_samples;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t kernel = hp.conv_kernel_sizes[i], stride = hp.conv_strides[i];
        if (kernel < 1 || stride < 1 || length < kernel) return 0;
        length = (length - kernel) / stride + 1;
    }
    return length > 0 && length <= INT32_MAX ? static_cast<int32_t>(length) : 0;
}

int64_t moonshine_max_audio_ms(const MoonshineHparams& hp) { return 250 * int64_t(hp.dec_max_position_embeddings); }

}  // namespace auralis
