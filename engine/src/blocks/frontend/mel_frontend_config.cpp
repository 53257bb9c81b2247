/*
 * Turns stt.frontend.* keys and optional tensors into a MelFrontendConfig and refuses settings
 * that do not fit together. read_mel_frontend_config reads into a separate FrontendKeys, merges
 * the keys that were present over what the caller's record holds, then checks the merged record.
 * read_optional_mel_tables needs those settings in place first, since it derives the tensor sizes
 * from them. mel_config_from_keys takes the other route: it copies from keys already read and
 * leaves the check to its caller.
 */
#include "blocks/frontend/mel_frontend_config.h"

#include <vector>

#include "base/log.h"
#include "blocks/frontend/frontend_limits.h"
#include "runtime/weights.h"

namespace auralis {

namespace {

// Each key the record has a field for, optional: absent, the field keeps
// what it holds.
FrontendKeyRules config_rules() {
    // No range is applied while reading; the sizes are judged after the merge by
    // mel_frontend_config_check.
    const auto size = [](FrontendKey key) { return optional_key(key, {}, kNoRange, Stored::kEither); };
    return {
        size(FrontendKey::kSampleRate),
        size(FrontendKey::kNumMels),
        size(FrontendKey::kNFft),
        size(FrontendKey::kWinLength),
        size(FrontendKey::kHopLength),
        optional_key(FrontendKey::kPreEmphasis),
        optional_key(FrontendKey::kFMin),
        optional_key(FrontendKey::kFMax),
        optional_key(FrontendKey::kGlobalLogMelMax),
        optional_key(FrontendKey::kLogClampMin),
        optional_key(FrontendKey::kTopDb),
        optional_key(FrontendKey::kPadMode),
        optional_key(FrontendKey::kWindow),
        optional_key(FrontendKey::kNormalize),
    };
}

template <class T>
void take_if_present(const FrontendKeys& keys, FrontendKey key, const T& value, T& field) {
    // Presence decides, not the value: a stored pre_emphasis of 0 replaces the default 0.97, while
    // an absent key leaves 0.97. Both arguments deduce the same T, so a key and its field must
    // have identical types.
    if (keys.has(key)) field = value;
}

// Has one line for each key listed in config_rules; a key added there also needs a line here, or
// its value is read and then dropped.
void take_present_keys(const FrontendKeys& k, MelFrontendConfig& c) {
    take_if_present(k, FrontendKey::kSampleRate, k.sample_rate, c.sample_rate);
    take_if_present(k, FrontendKey::kNumMels, k.num_mels, c.num_mels);
    take_if_present(k, FrontendKey::kNFft, k.n_fft, c.n_fft);
    take_if_present(k, FrontendKey::kWinLength, k.win_length, c.win_length);
    take_if_present(k, FrontendKey::kHopLength, k.hop_length, c.hop_length);
    take_if_present(k, FrontendKey::kPreEmphasis, k.pre_emphasis, c.pre_emphasis);
    take_if_present(k, FrontendKey::kFMin, k.f_min, c.f_min);
    take_if_present(k, FrontendKey::kFMax, k.f_max, c.f_max);
    take_if_present(k, FrontendKey::kGlobalLogMelMax, k.global_log_mel_max, c.global_log_mel_max);
    take_if_present(k, FrontendKey::kLogClampMin, k.log_clamp_min, c.log_clamp_min);
    take_if_present(k, FrontendKey::kTopDb, k.top_db, c.top_db);
    take_if_present(k, FrontendKey::kPadMode, k.pad_mode, c.pad_mode);
    take_if_present(k, FrontendKey::kWindow, k.window, c.window);
    take_if_present(k, FrontendKey::kNormalize, k.normalize, c.normalize);
}

}  // namespace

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
    // A window of 400 allows transforms up to 1600, so an n_fft of 2048 is refused here although
    // it is far below kMelMaxFft.
    if (int64_t(config.n_fft) > int64_t(kMelMaxFftPerWindow) * config.win_length) {
        engine_log(kLogError, "%s: frontend n_fft (%d) is more than %d times win_length (%d)", tag, config.n_fft,
                   kMelMaxFftPerWindow, config.win_length);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The sizes handed over are already known to be positive, and the status comes back to the
    // caller unchanged.
    if (auto s = check_frontend_limits(tag, config.sample_rate, config.hop_length, config.n_fft, config.num_mels); s) {
        return s;
    }
    if (config.mel_filterbank.empty()) {
        // The band limits matter only when the filterbank has to be computed. Written as a negated
        // comparison so that a NaN in either limit is refused too, as is f_min equal to f_max.
        if (!(config.f_min < config.f_max)) {
            engine_log(kLogError, "%s: frontend mel band invalid: f_min=%f f_max=%f", tag,
                       static_cast<double>(config.f_min), static_cast<double>(config.f_max));
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        return AURALIS_STATUS_OK;
    }
    // A real transform of n_fft samples has n_fft/2 + 1 frequency bins: 512 gives 257, and with
    // 128 bands the table must hold 32896 weights.
    const size_t expected = static_cast<size_t>(config.num_mels) * static_cast<size_t>(config.n_fft / 2 + 1);
    if (config.mel_filterbank.size() != expected) {
        engine_log(kLogError, "%s: frontend.mel_filterbank holds %zu values; expected %zu (num_mels x (n_fft/2 + 1))",
                   tag, config.mel_filterbank.size(), expected);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

// Copies without asking which keys were present, so `keys` must already hold usable values.
// global_log_mel_max, log_clamp_min and top_db stay at the record's defaults.
MelFrontendConfig mel_config_from_keys(const FrontendKeys& keys) {
    MelFrontendConfig config;
    copy_frontend_sizes(keys, config);
    config.pre_emphasis = keys.pre_emphasis;
    config.f_min = keys.f_min;
    config.f_max = keys.f_max;
    config.pad_mode = keys.pad_mode;
    config.window = keys.window;
    config.normalize = keys.normalize;
    return config;
}

auralis_status read_mel_frontend_config(const gguf_context* ctx, const char* tag, MelFrontendConfig& config) {
    FrontendKeys keys;
    if (auto s = read_frontend_keys(ctx, tag, config_rules(), keys); s) return s;
    // Reached only once the whole read has succeeded, so a failed read leaves `config` as it was;
    // a failed check below does not undo the merge.
    take_present_keys(keys, config);
    // Checks the merged record because a key can clash with a value the file never mentions:
    // win_length 600 alone, over the default n_fft of 512, is refused.
    return mel_frontend_config_check(config, tag);
}

auralis_status read_optional_mel_tables(const ModelFile& file, const char* tag, MelFrontendConfig& config) {
    if (auto s = mel_frontend_config_check(config, tag); s) return s;
    const struct {
        const char* name;
        size_t count;
        std::vector<float>* values;
    } tables[] = {
        {"frontend.mel_filterbank", size_t(config.n_fft / 2 + 1) * size_t(config.num_mels), &config.mel_filterbank},
        {"frontend.window", size_t(config.win_length), &config.window_values},
    };
    for (const auto& table : tables) {
        const F32TensorRead read = read_f32_tensor(file.gguf, file, table.name, table.count, tag, table.values);
        // A missing tensor counts as success because both tables are optional. Another result ends
        // the loop, by which time the filterbank may already have been stored in `config`.
        if (read != F32TensorRead::kOk && read != F32TensorRead::kMissing) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
