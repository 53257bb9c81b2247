#include "blocks/frontend/mel_frontend_config.h"

#include "base/log.h"
#include "blocks/frontend/frontend_limits.h"

namespace auralis {

auralis_status mel_frontend_config_check(const MelFrontendConfig& config, const char* tag) {
    if (config.sample_rate <= 0 || config.num_mels <= 0 || config.n_fft <= 0 || config.win_length <= 0 ||
        config.hop_length <= 0) {
        engine_log(kLogError,
                   "%s: frontend dimensions must be positive (sample_rate=%d num_mels=%d n_fft=%d "
                   "win_length=%d hop_length=%d)",
                   tag, config.sample_rate, config.num_mels, config.n_fft, config.win_length, config.hop_length);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (config.win_length > config.n_fft) {
        engine_log(kLogError, "%s: frontend win_length (%d) > n_fft (%d)", tag, config.win_length, config.n_fft);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (config.n_fft > kMelMaxFft) {
        engine_log(kLogError, "%s: frontend n_fft (%d) is above the largest supported transform (%d)", tag,
                   config.n_fft, kMelMaxFft);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (int64_t(config.n_fft) > int64_t(kMelMaxFftPerWindow) * config.win_length) {
        engine_log(kLogError, "%s: frontend n_fft (%d) is more than %d times win_length (%d)", tag, config.n_fft,
                   kMelMaxFftPerWindow, config.win_length);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = check_frontend_limits(tag, config.sample_rate, config.hop_length, config.n_fft, config.num_mels); s) {
        return s;
    }
    if (config.mel_filterbank.empty()) {
        if (!(config.f_min < config.f_max)) {
            engine_log(kLogError, "%s: frontend mel band invalid: f_min=%f f_max=%f", tag,
                       static_cast<double>(config.f_min), static_cast<double>(config.f_max));
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        return AURALIS_STATUS_OK;
    }
    const size_t expected = static_cast<size_t>(config.num_mels) * static_cast<size_t>(config.n_fft / 2 + 1);
    if (config.mel_filterbank.size() != expected) {
        engine_log(kLogError, "%s: frontend.mel_filterbank holds %zu values; expected %zu (num_mels x (n_fft/2 + 1))",
                   tag, config.mel_filterbank.size(), expected);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
