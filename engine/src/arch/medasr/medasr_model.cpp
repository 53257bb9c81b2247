/*
 * Loads a model in dependent steps: metadata first, then the tensor context, then the weight data
 * on its device, and last the host-side values computed from that data. A failing step returns its
 * status at once, and the destructor copes with a model that got only part of the way. Sessions
 * are made separately from a loaded model and share its operations record.
 */
#include "arch/medasr/medasr_model.h"

#include <algorithm>
#include <memory>

#include "arch/medasr/medasr_frontend.h"
#include "base/log.h"
#include "blocks/conformer/load_conversions.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/tensor_binding.h"

namespace auralis::medasr {

namespace {

void medasr_set_caps(MedAsrModel& model) {
    model_caps_defaults(&model);
    model.caps.timestamps = AURALIS_TIMESTAMPS_TOKEN;
    model.caps.lang_detect = false;
    model.caps.translate = false;
    model.caps.streaming = false;
    set_model_languages(&model, {});
}

// Runs before the file is read, so that the capability flags and language lists found there can
// override these values.
void set_defaults(MedAsrModel& model, const ModelFile& file) {
    model.ops = &medasr_ops;
    model.load_us = 0;
    model.variant = file.variant.empty() ? "medasr" : file.variant;
    model.backend_name.clear();
    medasr_set_caps(model);
}

auralis_status build_frontend(MedAsrModel& model) {
    MelFrontendConfig config;
    if (auto s = medasr_frontend_config(model.hparams, model.weights, config); s) return s;
    model.frontend = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

auralis_status load_into(MedAsrModel& model, const ModelFile& file, const auralis_model_params& params) {
    const gguf_context* meta = file.gguf;
    if (auto s = read_capability_flags(meta, &model.caps); s) return s;
    if (auto s = read_language_lists(meta, &model); s) return s;
    if (auto s = model.vocabulary.load(meta); s) return s;
    if (auto s = medasr_hparams(meta, model.hparams); s) return s;
    // Needs the hyper-parameters, and comes after the capability flags so that the computed limit
    // is the one that stands. 0 states no limit.
    model.caps.max_audio_ms = medasr_max_audio_ms(model.hparams);

    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kMedAsrLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    std::vector<BatchNormTensors> batch_norms;
    // Binds the tensors by checked shape and collects each block's raw batch-norm tensors for the
    // folding below.
    if (auto s = medasr_weights(model.weight_ctx, model.hparams, model.weights, batch_norms); s) return s;
    if (auto s = place_model_weights(model, file, tensors.gguf(), model.weight_ctx, params, kMedAsrLogPrefix,
                                     model.devices, model.storage);
        s) {
        return s;
    }
    // Folding reads the statistics' values, and the front end reads its window and filterbank, so
    // both must follow the placement of the weights.
    if (auto s = fuse_batch_norm(model, batch_norms); s) return s;
    return build_frontend(model);
}

}  // namespace

auralis_status fuse_batch_norm(MedAsrModel& model, const std::vector<BatchNormTensors>& batch_norms) {
    const int32_t blocks = model.hparams.n_layers, width = model.hparams.hidden;
    if (blocks <= 0 || width <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The loop below indexes this list by block, so the counts have to match before it starts.
    if (batch_norms.size() != size_t(blocks)) {
        engine_log(kLogError, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", batch_norms.size(),
                   blocks);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    model.batch_norm_scale.resize(size_t(blocks) * size_t(width));
    model.batch_norm_shift.resize(size_t(blocks) * size_t(width));
    std::vector<float> scale, shift;
    for (int32_t i = 0; i < blocks; ++i) {
        if (!fold_batch_norm(batch_norms[size_t(i)], width, i, kMedAsrLogPrefix, scale, shift)) {
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        // Each block owns a slice of `width` values starting at i · width: with width 512, block 3
        // fills 1536 to 2047. The two scratch vectors are reused from block to block. A failure
        // midway leaves the earlier slices filled, and the error status ends the load.
        std::copy(scale.begin(), scale.end(), model.batch_norm_scale.begin() + std::ptrdiff_t(i) * width);
        std::copy(shift.begin(), shift.end(), model.batch_norm_shift.begin() + std::ptrdiff_t(i) * width);
    }
    return AURALIS_STATUS_OK;
}

// Weights are released before the backends they were placed on, so the backends go last. The
// context is still null when loading stopped before the tensor file was opened.
MedAsrModel::~MedAsrModel() noexcept(false) {
    release_mapped_weights(&storage);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    free_device_backends(&devices);
}

auralis_status medasr_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_model_object<MedAsrModel>(file, params, out,
                                          [](MedAsrModel& model, const ModelFile& f, const auralis_model_params& p) {
                                              // Defaults are set first, so that even a load that
                                              // fails early leaves the model with its operations
                                              // record and an empty backend name.
                                              set_defaults(model, f);
                                              return load_into(model, f, p);
                                          });
}

auralis_status medasr_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    return new_session<MedAsrSession>(model, &medasr_ops, params, out);
}

}  // namespace auralis::medasr
