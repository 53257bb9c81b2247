/*
 * Turns an opened GGUF file into a model and a model into sessions, and releases what they own.
 * Loading goes from metadata to tensor records to their placement on devices, and later steps read
 * the fields that earlier ones filled. Model and session are held by unique_ptr until they are
 * complete, so a failed load is undone by the destructor and the caller's pointer is written only
 * on success.
 */
#include "arch/moonshine/moonshine_model.h"

#include <memory>

#include "base/dump.h"
#include "base/switches.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/records.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

void set_defaults(MoonshineModel& model, const ModelFile& file) {
    // This pointer also identifies the type: moonshine_init_context compares it before casting a
    // model to MoonshineModel.
    model.ops = &moonshine_ops;
    model.variant = file.variant.empty() ? "moonshine" : file.variant;
    model.backend_name.clear();
    model_caps_defaults(&model);
}

auralis_status load_into(MoonshineModel& model, const ModelFile& file, const auralis_model_params& params) {
    const gguf_context* meta = file.gguf;
    if (auto s = read_capability_flags(meta, &model.caps); s) return s;
    if (auto s = read_language_lists(meta, &model); s) return s;
    if (auto s = model.vocabulary.load(meta); s) return s;
    if (auto s = moonshine_hparams(meta, model.hparams); s) return s;
    // Derived from the decoder positions, so it must follow the hyper-parameters; it replaces any
    // limit set by the capability reader above.
    model.caps.max_audio_ms = moonshine_max_audio_ms(model.hparams);

    // The file object ends with this function, but the context it opens is stored in the model,
    // whose destructor frees it.
    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kMoonshineLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = moonshine_weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    return place_model_weights(model, file, tensors.gguf(), model.weight_ctx, params, kMoonshineLogPrefix,
                               model.devices, model.storage);
}

}  // namespace

// Also runs for a half-loaded model, where weight_ctx may still be null. The weight storage is
// released before the backends it was placed on.
MoonshineModel::~MoonshineModel() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    free_device_backends(&devices);
}

MoonshineSession::~MoonshineSession() noexcept(false) { moonshine_kv_cache_free(kv); }

bool moonshine_host_stepped(const MoonshineModel& model) {
    const BackendKind kind = model.devices.primary_kind;
    // An unknown device is treated like a CPU. Dumps force this path on other devices too, because
    // the step-graph path dumps no decoder tensors.
    return kind == BackendKind::kUnknown || kind == BackendKind::kCpu || kind == BackendKind::kAccel || dump_enabled();
}

auralis_status moonshine_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    const auralis_model_params defaults = default_model_params();
    auto model = std::make_unique<MoonshineModel>();
    set_defaults(*model, *file);
    if (auto s = load_into(*model, *file, params != nullptr ? *params : defaults); s) return s;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

auralis_status moonshine_init_context(auralis_model* model, const auralis_session_params* params,
                                      auralis_session** out) {
    if (model == nullptr || model->ops != &moonshine_ops || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const auto& moonshine = *static_cast<const MoonshineModel*>(model);
    auto session = std::make_unique<MoonshineSession>();
    session->model = model;
    session->n_threads = params != nullptr ? params->n_threads : 0;
    session->kv_type = params != nullptr ? params->kv_type : 0;
    session->flash_enc = true;
    // Fused attention starts switched off for the decoder on Metal. Both flags then go to
    // flash_attn_choice by address, so its choice comes after these defaults.
    session->flash_dec = moonshine.devices.primary_kind != BackendKind::kMetal;
    flash_attn_choice(&session->flash_enc, nullptr);
    flash_attn_choice(&session->flash_dec, nullptr);
    *out = session.release();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
