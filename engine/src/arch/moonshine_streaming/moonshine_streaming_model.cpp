/*
 * Loads a GGUF file into a model, opens sessions on it and runs their graphs. Loading goes from
 * metadata to hyper-parameters to tensors, each step using what the one before it filled in. A
 * graph's path is moonshine_streaming_renew for a context to build it in,
 * moonshine_streaming_allocate to give it memory, then moonshine_streaming_compute. That order
 * matters, because allocation is what makes sure the session has the scheduler that compute uses.
 */
#include "arch/moonshine_streaming/moonshine_streaming_model.h"

#include <ggml-backend.h>

#include <memory>

#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "runtime/arch_hooks.h"
#include "runtime/compute_pass.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/records.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

// One scheduler serves every graph of a session, so this must cover the largest of them.
constexpr int32_t kSchedulerGraphSize = 16384;

// Runs before load_into, which reads the file's own capability flags into the same caps. Streaming
// is set after model_caps_defaults so that the general defaults do not replace it.
void set_defaults(MoonshineStreamingModel& model, const ModelFile& file) {
    model.ops = &moonshine_streaming_ops;
    model.variant = file.variant.empty() ? "moonshine-streaming" : file.variant;
    model.backend_name.clear();
    model_caps_defaults(&model);
    model.caps.streaming = true;
}

// The hyper-parameters must be read and checked before the weights are bound, since the binding
// takes them as input.
auralis_status load_into(MoonshineStreamingModel& model, const ModelFile& file, const auralis_model_params& params) {
    const gguf_context* meta = file.gguf;
    if (auto s = read_capability_flags(meta, &model.caps); s) return s;
    if (auto s = read_language_lists(meta, &model); s) return s;
    if (auto s = model.vocabulary.load(meta); s) return s;
    if (auto s = moonshine_streaming_hparams(meta, model.hparams); s) return s;
    model.caps.max_audio_ms = moonshine_streaming_max_audio_ms(model.hparams);

    GgufTensorFile tensors;
    // From here the model owns weight_ctx, so a later failure leaves it to the destructor. The
    // opened file stays in scope to the end because placing the weights still needs its gguf
    // record.
    if (!tensors.open(file.path, &model.weight_ctx, kMoonshineStreamingLogPrefix))
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = moonshine_streaming_weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    return place_model_weights(model, file, tensors.gguf(), model.weight_ctx, params, kMoonshineStreamingLogPrefix,
                               model.devices, model.storage);
}

}  // namespace

// Also runs for a model whose load stopped halfway, when weight_ctx may still be null. The weight
// storage is released before the backends it was placed on. Sessions hold a bare pointer to the
// model and a scheduler over its backends, so they must be gone by then.
MoonshineStreamingModel::~MoonshineStreamingModel() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    free_device_backends(&devices);
}

MoonshineStreamingSession::~MoonshineStreamingSession() noexcept(false) { moonshine_kv_cache_free(kv); }

// The model stays in a unique_ptr until everything has succeeded: a failure destroys the partial
// model and leaves *out untouched. Null params mean the defaults.
auralis_status moonshine_streaming_load(const ModelFile* file, const auralis_model_params* params,
                                        auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    const auralis_model_params defaults = default_model_params();
    auto model = std::make_unique<MoonshineStreamingModel>();
    set_defaults(*model, *file);
    if (auto s = load_into(*model, *file, params != nullptr ? *params : defaults); s) return s;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

auralis_status moonshine_streaming_init_context(auralis_model* model, const auralis_session_params* params,
                                                auralis_session** out) {
    // The address of the ops record identifies the architecture, so a model of another kind is
    // turned away here.
    if (model == nullptr || model->ops != &moonshine_streaming_ops || out == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto session = std::make_unique<MoonshineStreamingSession>();
    session->model = model;
    // Without params both settings are 0. The scheduler is not made here;
    // moonshine_streaming_ensure_sched does that when a graph first needs it.
    session->n_threads = params != nullptr ? params->n_threads : 0;
    session->kv_type = params != nullptr ? params->kv_type : 0;
    session->kv.n_seq = 1;
    flash_attn_choice(&session->flash_enc, nullptr);
    flash_attn_choice(&session->flash_dec, nullptr);
    *out = session.release();
    return AURALIS_STATUS_OK;
}

auralis_status moonshine_streaming_ensure_sched(MoonshineStreamingSession& session,
                                                const MoonshineStreamingModel& model) {
    return session_scheduler(&session, model.devices.backends, kSchedulerGraphSize, kMoonshineStreamingLogPrefix);
}

// `what` follows the word "failed" directly in the message, so a non-empty one must bring its own
// leading space.
auralis_status moonshine_streaming_renew(MoonshineStreamingSession& session, size_t bytes, const char* op,
                                         const char* what) {
    if (new_compute_ctx(&session, bytes)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: compute context allocation failed%s — out of memory.", op, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

auralis_status moonshine_streaming_allocate(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                            ggml_cgraph* graph, int site, const char* op, const char* what) {
    if (auto s = moonshine_streaming_ensure_sched(session, model); s) return s;
    // The reset gives up the previous graph's allocation, so its results must be copied out before
    // this call. Inputs of the new graph can be set only once it is allocated, between this
    // function and the compute.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kMoonshineStreamingLogPrefix, site, -1)) {
        engine_log(kLogError, "%s: %s — out of memory.", op, what);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

// The time is added, not stored, so one counter can total several graphs and must start at zero. A
// failed run adds nothing.
bool moonshine_streaming_compute(MoonshineStreamingSession& session, ggml_cgraph* graph, int64_t* elapsed_us) {
    const int64_t start = ggml_time_us();
    default_thread_count(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, graph) != GGML_STATUS_SUCCESS) return false;
    if (elapsed_us != nullptr) *elapsed_us += ggml_time_us() - start;
    return true;
}

std::vector<float> pad_to_frame_multiple(const float* samples, int64_t n, int32_t fl) {
    std::vector<float> padded(samples, samples + n);
    // With fl = 80, 200 samples grow to 240 and 160 stay as they are. Testing fl first keeps the
    // remainder from dividing by zero.
    if (fl > 0 && n % fl != 0) padded.resize(size_t((n / fl + 1) * fl), 0.0f);
    return padded;
}

}  // namespace auralis
