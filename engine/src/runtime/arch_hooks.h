// The frame every architecture puts around its own load and session work:
// the load hook makes the model object, lets the architecture fill it, times
// the load and hands the model out only when it is complete; the session
// hook refuses a foreign model and copies the session parameters.
#pragma once

#include <ggml.h>

#include <memory>

#include "auralis.h"
#include "runtime/arch_ops.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/records.h"
#include "runtime/session.h"
#include "runtime/weights.h"

namespace auralis {

// fill(Model&, const ModelFile&, const auralis_model_params&) -> status does
// the architecture's work (the defaults when params is null). On failure the
// half-built model is destroyed and nothing is stored in *out.
template <class Model, class Fill>
auralis_status load_model_object(const ModelFile* file, const auralis_model_params* params, auralis_model** out,
                                 Fill fill) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    const auralis_model_params defaults = default_model_params();
    auto model = std::make_unique<Model>();
    if (auto s = fill(*model, *file, params != nullptr ? *params : defaults); s) return s;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

// The devices the parameters ask for (select_devices), the primary backend
// and its name recorded in the model, and the tensors of `weight_ctx` placed
// on them from the file (load_weights, with `tensors` the file's GGUF
// context). The status of the step that failed.
auralis_status place_model_weights(auralis_model& model, const ModelFile& file, gguf_context* tensors,
                                   ggml_context* weight_ctx, const auralis_model_params& params, const char* tag,
                                   DeviceSelection& devices, WeightStorage& storage);

// A new Session on a model of the record `ops` (else 1), with n_threads and
// kv_type from the parameters.
template <class Session>
auralis_status new_session(auralis_model* model, const arch_ops* ops, const auralis_session_params* params,
                           auralis_session** out) {
    if (model == nullptr || model->ops != ops || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<Session>();
    session->model = model;
    session->n_threads = params != nullptr ? params->n_threads : 0;
    session->kv_type = params != nullptr ? params->kv_type : 0;
    *out = session.release();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
