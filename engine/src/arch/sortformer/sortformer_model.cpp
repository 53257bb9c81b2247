/*
 * Loads a Sortformer diarization network from a GGUF file and owns all it needs to run.
 * sortformer_load creates the model and hands it out only after load_into has read the
 * hyperparameters, bound the tensors, chosen the devices and placed the weights, in that order.
 * Each step stores what it acquires in the model, so an early return lets the destructor release a
 * half-loaded one.
 */
#include "arch/sortformer/sortformer_model.h"

#include "base/log.h"
#include "runtime/model_defaults.h"
#include "runtime/records.h"
#include "runtime/run_path.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

auralis_status load_into(SortformerModel& m, const ModelFile& file, const auralis_model_params& params) {
    SortformerNet& net = m.net;
    if (auto s = sortformer_hparams(file.gguf, &net.hparams); s) return s;
    sortformer_encoder_hparams(net.hparams, &net.encoder_hparams);
    const MelFrontendConfig frontend = sortformer_frontend_config(net.hparams);
    if (auto s = mel_frontend_config_check(frontend, kSortformerTag); s) return s;
    m.frontend = std::make_unique<MelFrontend>(frontend);
    GgufTensorFile tensors;
    // Fills weight_ctx with the tensor descriptions, which both binding calls below look up. Their
    // data arrives later, in load_weights.
    if (!tensors.open(file.path, &m.weight_ctx, kSortformerTag)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = sortformer_conformer_weights(m.weight_ctx, net.encoder_hparams, &net.encoder, nullptr); s) return s;
    if (auto s = sortformer_head_weights(m.weight_ctx, net.hparams, &net.head, nullptr); s) return s;
    if (auto s = select_devices(params.backend, params.device, kSortformerTag, &m.devices); s) return s;
    m.backend_name = ggml_backend_name(m.devices.primary);
    m.primary_backend = m.devices.primary;
    if (auto s = load_weights(file, tensors.gguf(), m.weight_ctx, m.devices, params, kSortformerTag, &m.storage); s) {
        return s;
    }
    // Comes last because folding works from encoder weights that load_weights has just placed.
    return sortformer_fold_batch_norm(&net.encoder, net.encoder_hparams, m.devices.backends.back(), &m.fold_ctx,
                                      &m.fold_buffer);
}

}  // namespace

// Buffers and weight storage go before the backends they were allocated on. primary_backend is
// only a copy of devices.primary, so it is cleared and not freed.
SortformerModel::~SortformerModel() noexcept(false) {
    if (fold_ctx != nullptr) ggml_free(fold_ctx);
    guarded_buffer_free(fold_buffer);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    free_device_backends(&devices);
    primary_backend = nullptr;
}

auralis_status sortformer_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<SortformerModel>();
    model->ops = &sortformer_ops;
    // A file that names no variant gets the default name.
    model->variant = file->variant.empty() ? kSortformerDefaultVariant : file->variant;
    model_caps_defaults(model.get());
    const auralis_model_params defaults = default_model_params();
    // On failure `out` is left untouched.
    if (auto s = load_into(*model, *file, params != nullptr ? *params : defaults); s) return s;
    model->caps.sample_rate = model->net.hparams.sample_rate;
    model->roles = AURALIS_ROLE_DIARIZE;
    model->features |= kFeatureLoaded;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

bool sortformer_accepts_extension(const auralis_model* model, int32_t kind, uint32_t tag) {
    return model != nullptr && kind == kExtensionDiarize && tag == AURALIS_TAG_SFDR;
}

}  // namespace auralis
