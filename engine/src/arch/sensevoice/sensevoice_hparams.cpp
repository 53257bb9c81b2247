#include "arch/sensevoice/sensevoice_hparams.h"

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/metadata_values.h"

namespace auralis {

namespace {

struct IntKey {
    const char* key;
    int32_t SenseVoiceHparams::*field;
};

struct TextKey {
    const char* key;
    std::string SenseVoiceHparams::*field;
};

constexpr IntKey kEncoderKeys[] = {
    {"stt.sensevoice.encoder.n_blocks", &SenseVoiceHparams::n_blocks},
    {"stt.sensevoice.encoder.tp_blocks", &SenseVoiceHparams::tp_blocks},
    {"stt.sensevoice.encoder.d_model", &SenseVoiceHparams::d_model},
    {"stt.sensevoice.encoder.d_input", &SenseVoiceHparams::d_input},
    {"stt.sensevoice.encoder.n_heads", &SenseVoiceHparams::n_heads},
    {"stt.sensevoice.encoder.d_ff", &SenseVoiceHparams::d_ff},
    {"stt.sensevoice.encoder.kernel_size", &SenseVoiceHparams::kernel_size},
    {"stt.sensevoice.encoder.sanm_shift", &SenseVoiceHparams::sanm_shift},
};

constexpr IntKey kSpecialKeys[] = {
    {"stt.sensevoice.special.lang_auto", &SenseVoiceHparams::lang_auto},
    {"stt.sensevoice.special.lang_zh", &SenseVoiceHparams::lang_zh},
    {"stt.sensevoice.special.lang_en", &SenseVoiceHparams::lang_en},
    {"stt.sensevoice.special.lang_yue", &SenseVoiceHparams::lang_yue},
    {"stt.sensevoice.special.lang_ja", &SenseVoiceHparams::lang_ja},
    {"stt.sensevoice.special.lang_ko", &SenseVoiceHparams::lang_ko},
    {"stt.sensevoice.special.lang_nospeech", &SenseVoiceHparams::lang_nospeech},
    {"stt.sensevoice.special.withitn", &SenseVoiceHparams::withitn},
    {"stt.sensevoice.special.woitn", &SenseVoiceHparams::woitn},
};

auralis_status read_ints(const gguf_context* ctx, const IntKey* keys, size_t count, SenseVoiceHparams& hp) {
    for (size_t i = 0; i < count; ++i) {
        if (auto s = gguf_req_i32(ctx, keys[i].key, kSenseVoiceLogPrefix, hp.*keys[i].field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_frontend(const gguf_context* ctx, SenseVoiceHparams& hp) {
    const TextKey texts[] = {{"stt.frontend.window", &SenseVoiceHparams::window},
                             {"stt.frontend.normalize", &SenseVoiceHparams::normalize},
                             {"stt.frontend.fbank_style", &SenseVoiceHparams::fbank_style}};
    const IntKey sizes[] = {{"stt.frontend.num_mels", &SenseVoiceHparams::num_mels},
                            {"stt.frontend.sample_rate", &SenseVoiceHparams::sample_rate},
                            {"stt.frontend.n_fft", &SenseVoiceHparams::n_fft},
                            {"stt.frontend.win_length", &SenseVoiceHparams::win_length},
                            {"stt.frontend.hop_length", &SenseVoiceHparams::hop_length}};
    const IntKey stacking[] = {{"stt.frontend.lfr_m", &SenseVoiceHparams::lfr_m},
                               {"stt.frontend.lfr_n", &SenseVoiceHparams::lfr_n}};
    if (auto s = gguf_req_str(ctx, "stt.frontend.type", kSenseVoiceLogPrefix, hp.frontend_type); s) return s;
    if (auto s = read_ints(ctx, sizes, std::size(sizes), hp); s) return s;
    for (const TextKey& text : texts) {
        if (auto s = gguf_req_str(ctx, text.key, kSenseVoiceLogPrefix, hp.*text.field); s) return s;
    }
    if (auto s = gguf_req_f32(ctx, "stt.frontend.dither", kSenseVoiceLogPrefix, hp.dither); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.frontend.upscale_samples", kSenseVoiceLogPrefix, true, hp.upscale_samples); s)
        return s;
    if (auto s = gguf_opt_bool(ctx, "stt.frontend.snip_edges", kSenseVoiceLogPrefix, true, hp.snip_edges); s) return s;
    return read_ints(ctx, stacking, std::size(stacking), hp);
}

auralis_status read_keys(const gguf_context* ctx, SenseVoiceHparams& hp) {
    if (auto s = read_ints(ctx, kEncoderKeys, std::size(kEncoderKeys), hp); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.sensevoice.encoder.attention_type", kSenseVoiceLogPrefix, hp.attention_type); s)
        return s;
    if (auto s = gguf_opt_bool(ctx, "stt.sensevoice.encoder.normalize_before", kSenseVoiceLogPrefix, true,
                               hp.normalize_before);
        s) {
        return s;
    }
    if (auto s = read_ints(ctx, kSpecialKeys, std::size(kSpecialKeys), hp); s) return s;
    return read_frontend(ctx, hp);
}

auralis_status refuse_choice(const char* what, const std::string& value, const char* only) {
    engine_log(kLogError, "sensevoice: unsupported %s \"%s\" (only \"%s\" is implemented)", what, value.c_str(), only);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status check_encoder(const SenseVoiceHparams& hp) {
    const bool valid = hp.n_blocks > 1 && hp.tp_blocks >= 0 && hp.d_model > 0 && hp.d_input > 0 && hp.n_heads > 0 &&
                       hp.d_ff > 0 && hp.kernel_size > 0 && hp.kernel_size % 2 == 1;
    if (!valid) {
        engine_log(kLogError,
                   "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                   "d_ff=%d kernel=%d — kernel must be positive and odd)",
                   hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.d_model % hp.n_heads != 0) {
        engine_log(kLogError, "sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_frontend(const SenseVoiceHparams& hp) {
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
        hp.lfr_m <= 0 || hp.lfr_n <= 0) {
        engine_log(kLogError, "sensevoice: frontend dimensions must be positive");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = check_sample_rate("sensevoice", hp.sample_rate); s) return s;
    if (int64_t(hp.num_mels) * hp.lfr_m != hp.d_input) {
        engine_log(kLogError, "sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                   hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(int64_t(hp.num_mels) * hp.lfr_m));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.attention_type != "sanm") return refuse_choice("attention type", hp.attention_type, "sanm");
    if (hp.frontend_type != "kaldi_fbank_lfr") {
        return refuse_choice("frontend type", hp.frontend_type, "kaldi_fbank_lfr");
    }
    if (hp.window != "hamming") return refuse_choice("frontend window", hp.window, "hamming");
    if (hp.normalize != "per_feature") return refuse_choice("frontend normalize", hp.normalize, "per_feature");
    if (hp.fbank_style != "kaldi_htk") return refuse_choice("fbank_style", hp.fbank_style, "kaldi_htk");
    return AURALIS_STATUS_OK;
}

// Each special id selects a row of the prefix table: a row past its end
// would be read out of bounds by the graph.
auralis_status check_special_ids(const SenseVoiceHparams& hp) {
    for (const IntKey& key : kSpecialKeys) {
        const int32_t id = hp.*key.field;
        if (id < 0 || id >= kSenseVoicePrefixRows) {
            engine_log(kLogError, "sensevoice: %s (%d) is not a row of the %d-row prefix table (enc.embed.weight)",
                       key.key, id, kSenseVoicePrefixRows);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status sensevoice_hparams(const gguf_context* ctx, SenseVoiceHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_keys(ctx, hp); s) return s;
    if (auto s = check_encoder(hp); s) return s;
    if (auto s = check_frontend(hp); s) return s;
    return check_special_ids(hp);
}

}  // namespace auralis
