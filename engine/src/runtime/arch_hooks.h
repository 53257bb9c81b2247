// The frame every architecture puts around its own load and session work:
// the load hook makes the model object, lets the architecture fill it, times
// the load and hands the model out only when it is complete; the session
// hook refuses a foreign model, copies the session parameters and lets the
// architecture set up the rest.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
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

// The steps both load frames share: fill(Model&, const auralis_model_params&)
// -> status on a new model (the defaults when params is null), the load
// time, and the model stored in *out. On failure the half-built model is
// destroyed and nothing is stored.
template <class Model, class Fill>
auralis_status make_model_object(const auralis_model_params* params, auralis_model** out, Fill fill) {
    const int64_t start = ggml_time_us();
    const auralis_model_params defaults = default_model_params();
    auto model = std::make_unique<Model>();
    if (auto s = fill(*model, params != nullptr ? *params : defaults); s) return s;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

// The load hook's frame over a GGUF file: fill(Model&, const ModelFile&,
// const auralis_model_params&) -> status does the architecture's work.
// AURALIS_STATUS_INVALID_ARGUMENT without a file, its GGUF context or `out`.
template <class Model, class Fill>
auralis_status load_model_object(const ModelFile* file, const auralis_model_params* params, auralis_model** out,
                                 Fill fill) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    return make_model_object<Model>(params, out,
                                    [&](Model& model, const auralis_model_params& p) { return fill(model, *file, p); });
}

// The frame of a loader of an older file format, which reads the file at
// `path` itself: fill(Model&, const char* path, const auralis_model_params&)
// -> status, with path as given (the architecture refuses a null one as its
// format's rules say). *out is cleared first; AURALIS_STATUS_INVALID_ARGUMENT
// without `out`.
template <class Model, class Fill>
auralis_status load_legacy_model_object(const char* path, const auralis_model_params* params, auralis_model** out,
                                        Fill fill) {
    if (out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    return make_model_object<Model>(params, out,
                                    [&](Model& model, const auralis_model_params& p) { return fill(model, path, p); });
}

// The devices the parameters ask for (select_devices), the primary backend
// and its name recorded in the model, and the tensors of `weight_ctx` placed
// on them from the file (load_weights, with `tensors` the file's GGUF
// context). The status of the step that failed.
auralis_status place_model_weights(auralis_model& model, const ModelFile& file, gguf_context* tensors,
                                   ggml_context* weight_ctx, const auralis_model_params& params, const char* tag,
                                   DeviceSelection& devices, WeightStorage& storage);

// The size of a session parameter record that holds n_ctx: an older
// caller's record ends before it.
inline constexpr uint64_t kSessionParamsWithContext =
    offsetof(auralis_session_params, n_ctx) + sizeof(auralis_session_params::n_ctx);

// A new Session on a model of the record `ops` (else
// AURALIS_STATUS_INVALID_ARGUMENT), with n_threads, kv_type and n_ctx from
// the parameters (n_ctx 0 when the record ends before it), then
// setup(Session&) -> status for the architecture's own fields. On failure
// the session is destroyed and nothing is stored in *out.
template <class Session, class Setup>
auralis_status new_session(auralis_model* model, const arch_ops* ops, const auralis_session_params* params,
                           auralis_session** out, Setup setup) {
    if (model == nullptr || model->ops != ops || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<Session>();
    session->model = model;
    session->n_threads = params != nullptr ? params->n_threads : 0;
    session->kv_type = params != nullptr ? params->kv_type : 0;
    session->n_ctx = params != nullptr && params->struct_size >= kSessionParamsWithContext ? params->n_ctx : 0;
    if (auto s = setup(*session); s) return s;
    *out = session.release();
    return AURALIS_STATUS_OK;
}

// The same for a session with nothing of its own to set up.
template <class Session>
auralis_status new_session(auralis_model* model, const arch_ops* ops, const auralis_session_params* params,
                           auralis_session** out) {
    return new_session<Session>(model, ops, params, out, [](Session&) { return AURALIS_STATUS_OK; });
}

}  // namespace auralis
