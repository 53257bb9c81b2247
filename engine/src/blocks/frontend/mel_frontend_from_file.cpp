/*
 * Carries an architecture's MelFrontendKeys over into a MelFrontendConfig and then adds the file's
 * optional tables. The conversion checks nothing; the table reader does, before it computes a
 * tensor size.
 */
#include "blocks/frontend/mel_frontend_from_file.h"

#include <vector>

#include "runtime/weights.h"

namespace auralis {

// type, dither, center and mel_norm have no counterpart in the result and are left behind. Sizes
// still at their initial 0 overwrite the defaults, and mel_frontend_config_check then refuses the
// record.
MelFrontendConfig mel_config_from_keys(const MelFrontendKeys& keys) {
    MelFrontendConfig config;
    config.sample_rate = keys.sample_rate;
    config.num_mels = keys.num_mels;
    config.n_fft = keys.n_fft;
    config.win_length = keys.win_length;
    config.hop_length = keys.hop_length;
    config.pre_emphasis = keys.pre_emphasis;
    config.f_min = keys.f_min;
    config.f_max = keys.f_max;
    config.pad_mode = keys.pad_mode;
    config.window = keys.window;
    config.normalize = keys.normalize;
    return config;
}

auralis_status read_optional_mel_tables(const ModelFile& file, const char* tag, MelFrontendConfig& config) {
    // Must come first: the counts below are cast to size_t, where a negative size would turn into
    // a huge one.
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
        if (read != F32TensorRead::kOk && read != F32TensorRead::kMissing) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
