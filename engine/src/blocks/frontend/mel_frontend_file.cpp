/*
 * Checks the settings, reads the optional filterbank and window tensors into its own copy of the
 * record, and builds the front end from that copy, so the caller's record never receives the
 * tables.
 */
#include "blocks/frontend/mel_frontend_file.h"

#include <vector>

#include "runtime/weights.h"

namespace auralis {

auralis_status build_mel_frontend_from_file(MelFrontendConfig config, const ModelFile& file, const char* tag,
                                            std::unique_ptr<MelFrontend>& out) {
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
    // Assigned only after the check and both reads have passed, so a failure leaves whatever front
    // end `out` already owned.
    out = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
