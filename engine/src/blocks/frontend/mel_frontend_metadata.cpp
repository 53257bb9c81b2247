#include "blocks/frontend/mel_frontend_metadata.h"

#include <string>

#include "base/gguf_readers.h"
#include "base/log.h"

namespace auralis {

namespace {

struct IntKey {
    const char* key;
    int32_t MelFrontendConfig::*field;
};

struct FloatKey {
    const char* key;
    float MelFrontendConfig::*field;
};

struct TextKey {
    const char* key;
    std::string MelFrontendConfig::*field;
};

constexpr IntKey kIntKeys[] = {
    {"stt.frontend.sample_rate", &MelFrontendConfig::sample_rate},
    {"stt.frontend.num_mels", &MelFrontendConfig::num_mels},
    {"stt.frontend.n_fft", &MelFrontendConfig::n_fft},
    {"stt.frontend.win_length", &MelFrontendConfig::win_length},
    {"stt.frontend.hop_length", &MelFrontendConfig::hop_length},
};

constexpr FloatKey kFloatKeys[] = {
    {"stt.frontend.pre_emphasis", &MelFrontendConfig::pre_emphasis},
    {"stt.frontend.f_min", &MelFrontendConfig::f_min},
    {"stt.frontend.f_max", &MelFrontendConfig::f_max},
    {"stt.frontend.global_log_mel_max", &MelFrontendConfig::global_log_mel_max},
    {"stt.frontend.log_clamp_min", &MelFrontendConfig::log_clamp_min},
    {"stt.frontend.top_db", &MelFrontendConfig::top_db},
};

constexpr TextKey kTextKeys[] = {
    {"stt.frontend.pad_mode", &MelFrontendConfig::pad_mode},
    {"stt.frontend.window", &MelFrontendConfig::window},
    {"stt.frontend.normalize", &MelFrontendConfig::normalize},
};

bool wrong_type(int32_t result, const char* tag, const char* key) {
    if (result != kGgufWrongType) return false;
    engine_log(kLogError, "%s: frontend KV \"%s\" has wrong type", tag, key);
    return true;
}

}  // namespace

auralis_status read_mel_frontend_config(const gguf_context* ctx, const char* tag, MelFrontendConfig& config) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    for (const IntKey& k : kIntKeys) {
        if (wrong_type(gguf_get_int(ctx, k.key, config.*k.field), tag, k.key)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    for (const FloatKey& k : kFloatKeys) {
        if (wrong_type(gguf_get_f32(ctx, k.key, config.*k.field), tag, k.key)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    for (const TextKey& k : kTextKeys) {
        if (wrong_type(gguf_get_str(ctx, k.key, config.*k.field), tag, k.key)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return mel_frontend_config_check(config, tag);
}

}  // namespace auralis
