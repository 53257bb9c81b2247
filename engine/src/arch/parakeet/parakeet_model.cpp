/*
 * Loads a Parakeet model from its file, opens sessions on it and releases what both hold. Loading
 * goes from metadata to tensor binding, devices and weight data, then to tensors derived from the
 * weights, and ends with the decoder and the embedded diarizer. Each stage stores what it creates
 * in the model, so a failing stage just returns its status and the model's destructor cleans up.
 * Callers receive a raw pointer only once everything has succeeded.
 */
#include "arch/parakeet/parakeet_model.h"

#include <cmath>
#include <new>

#include "arch/parakeet/embedded_diarizer.h"
#include "base/gguf_readers.h"
#include "base/log.h"
#include "blocks/conformer/load_conversions.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/records.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

// Runs before any metadata is read, so the readers in `load_into` can replace these values. The
// timestamp granularity is set after `model_caps_defaults`, which would otherwise be free to
// overwrite it.
void set_defaults(ParakeetModel& model, const ModelFile& file) {
    model.ops = &parakeet_ops;
    model.load_us = 0;
    model.variant = file.variant.empty() ? "tdt-0.6b-v2" : file.variant;
    model.backend_name.clear();
    model_caps_defaults(&model);
    model.caps.timestamps = AURALIS_TIMESTAMPS_TOKEN;
    set_model_languages(&model, {});
}

auralis_status load_into(ParakeetModel& model, const ModelFile& file, const auralis_model_params& params) {
    const gguf_context* meta = file.gguf;
    if (auto s = read_capability_flags(meta, &model.caps); s) return s;
    if (auto s = read_language_lists(meta, &model); s) return s;
    if (auto s = model.vocabulary.load(meta); s) return s;
    if (auto s = parakeet_hparams(meta, model.hparams); s) return s;
    model.caps.sample_rate = model.hparams.frontend.sample_rate;  // the rate the runs take
    if (model.hparams.has_vad_head) model.features |= kFeatureSegmentsLongAudio;
    // Only turns streaming on; when the geometry does not allow it, the value already in the caps
    // is left as it is.
    if (parakeet_streaming_geometry(model.hparams)) model.caps.streaming = true;

    // Must stay in scope through the later stages: loading the weights and binding the diarizer
    // both read its GGUF context.
    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kParakeetLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // Binds the weights to the tensors in `weight_ctx` before their data is loaded; the data
    // follows in `load_weights`, once the devices are known.
    if (auto s = parakeet_weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    // The filterbank grows with num_mels: built once the pre-encode tensor
    // has confirmed the count.
    model.frontend = std::make_unique<MelFrontend>(model.hparams.frontend);
    if (auto s = select_devices(params.backend, params.device, kParakeetLogPrefix, &model.devices); s) return s;
    model.primary_backend = model.devices.primary;
    model.backend_name = ggml_backend_name(model.devices.primary);
    if (auto s = load_weights(file, tensors.gguf(), model.weight_ctx, model.devices, params, kParakeetLogPrefix,
                              &model.storage);
        s) {
        return s;
    }
    if (auto s = bind_embedded_diarizer(tensors.gguf(), model); s) return s;
    // The folded scale and shift live on the CPU backend, the list's last.
    if (auto s = fold_batch_norms(model.devices.backends.back(), model.hparams, model.weights, &model.fold_ctx,
                                  &model.fold_buffer);
        s) {
        return s;
    }
    // Folding, promotion and repacking run one after another on the loaded weights, so each works
    // on what the step before left in place. Each has its own context and buffer, which the
    // destructor frees separately.
    if (auto s = promote_conv_pw_f32(model.devices, model.weights.blocks, kParakeetLogPrefix, &model.promotion_ctx,
                                     &model.promotion_buffer);
        s) {
        return s;
    }
    if (auto s = repack_conformer_matrices(model.devices, model.weights.blocks, kParakeetLogPrefix, &model.repack_ctx,
                                           &model.repack_buffer);
        s) {
        return s;
    }
    // Comes after the weight steps, so the decoder is set up from weights that are loaded and in
    // their final form.
    if (auto s = parakeet_decoder_init(model.hparams, model.weights, model.decoder); s) return s;
    return finish_embedded_diarizer(model);
}

}  // namespace

// Buffers go before the contexts that describe their tensors, and the backends go last because the
// buffers were allocated through them. A context is null if loading stopped before its stage.
// Destructors are noexcept by default, so without `noexcept(false)` an exception from a release
// call would end the process.
ParakeetModel::~ParakeetModel() noexcept(false) {
    guarded_buffer_free(fold_buffer);
    if (fold_ctx != nullptr) ggml_free(fold_ctx);
    guarded_buffer_free(promotion_buffer);
    if (promotion_ctx != nullptr) ggml_free(promotion_ctx);
    guarded_buffer_free(diarizer_fold_buffer);
    if (diarizer_fold_ctx != nullptr) ggml_free(diarizer_fold_ctx);
    guarded_buffer_free(repack_buffer);
    if (repack_ctx != nullptr) ggml_free(repack_ctx);
    release_mapped_weights(&storage);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    free_device_backends(&devices);
}

ParakeetSession::~ParakeetSession() noexcept(false) { sortformer_stream_state_free(&diarizer_stream); }

// The runtime frees the compute context after every run, and with it the
// tensors of a chunk graph kept for reuse.
void ParakeetSession::on_run_end() {
    // This points into the compute context that is being freed and would dangle in the next run.
    last_encoder_output = nullptr;
    stream.chunk_graph.forget();
}

// Null `params` select the default parameters. `out` is written only on success; on failure the
// `unique_ptr` destroys the partly loaded model.
auralis_status parakeet_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    const auralis_model_params defaults = default_model_params();
    auto model = std::make_unique<ParakeetModel>();
    set_defaults(*model, *file);
    const auralis_status status = load_into(*model, *file, params != nullptr ? *params : defaults);
    if (status != AURALIS_STATUS_OK) return status;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

auralis_status parakeet_init_context(auralis_model* model, const auralis_session_params* params,
                                     auralis_session** out) {
    // Comparing the ops table confirms that the generic model pointer belongs to this architecture
    // before a Parakeet session is attached to it.
    if (model == nullptr || model->ops != &parakeet_ops || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<ParakeetSession>();
    // The session borrows the model without owning it, so the model must outlive the session.
    session->model = model;
    session->n_threads = params != nullptr ? params->n_threads : 0;
    session->kv_type = params != nullptr ? params->kv_type : 0;
    *out = session.release();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
