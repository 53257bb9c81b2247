/*
 * Builds a model from its file and creates sessions on it. Loading sets defaults, reads the
 * metadata, opens and binds the tensors by the checked sizes, places them in buffers, and finally
 * derives the host decoder head and the mel configuration. The order matters because later steps
 * use what earlier ones stored in the model, and the first failure ends the load with its status.
 */
#include "arch/gigaam/gigaam_model.h"

#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/records.h"
#include "runtime/tensor_binding.h"

namespace auralis::gigaam {

namespace {

// Buffers larger than this many floats are freed after a run.
constexpr size_t kKeptFloats = 1048576;

void release_if_large(std::vector<float>& buffer) {
    // clear() would keep the capacity. Swapping with an empty temporary hands the storage over,
    // and it is freed at the end of the statement.
    if (buffer.capacity() > kKeptFloats) std::vector<float>().swap(buffer);
}

// 16 kHz, token timestamps; no translation and no languages until the file
// says otherwise.
void gigaam_set_caps(GigaamModel& model) {
    model_caps_defaults(&model);
    model.caps.timestamps = AURALIS_TIMESTAMPS_TOKEN;
    model.features |= kFeatureSegmentsLongAudio | kFeatureLoaded;
    set_model_languages(&model, {});
}

// Has to run before load_into, whose capability and language reads may replace the defaults set
// here.
void set_defaults(GigaamModel& model, const ModelFile& file) {
    model.ops = &gigaam_ops;
    model.load_us = 0;
    model.variant = file.variant.empty() ? "gigaam-v3-e2e-rnnt" : file.variant;
    model.backend_name.clear();
    gigaam_set_caps(model);
}

// A nonzero status means failure, which is why the bare `s` serves as the condition.
auralis_status load_into(GigaamModel& model, const ModelFile& file, const auralis_model_params& params) {
    const gguf_context* meta = file.gguf;
    if (auto s = read_capability_flags(meta, &model.caps); s) return s;
    if (auto s = read_language_lists(meta, &model); s) return s;
    if (auto s = model.vocabulary.load(meta); s) return s;
    if (auto s = gigaam_hparams(meta, model.hparams); s) return s;

    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kGigaamLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = gigaam_weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    if (auto s = place_model_weights(model, file, tensors.gguf(), model.weight_ctx, params, kGigaamLogPrefix,
                                     model.devices, model.storage);
        s) {
        return s;
    }
    // The head and the mel configuration need the tensors' values, which are there only once the
    // weights are placed.
    if (auto s = gigaam_host_head_load(model.weights, model.hparams, model.head); s) return s;
    return gigaam_mel_config(model.hparams, model.weights, model.mel);
}

}  // namespace

GigaamModel::~GigaamModel() noexcept(false) {
    release_mapped_weights(&storage);
    // The context is still null in a model whose load stopped before the tensor file was opened.
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    free_device_backends(&devices);
}

void GigaamSession::on_run_end() {
    // The pointer is dropped because its tensor does not outlive the compute context.
    last_output = nullptr;
    release_if_large(features);
    release_if_large(window_features);
    release_if_large(states);
}

auralis_status gigaam_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_model_object<GigaamModel>(file, params, out,
                                          [](GigaamModel& model, const ModelFile& f, const auralis_model_params& p) {
                                              set_defaults(model, f);
                                              return load_into(model, f, p);
                                          });
}

auralis_status gigaam_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    return new_session<GigaamSession>(model, &gigaam_ops, params, out);
}

}  // namespace auralis::gigaam
