/*
 * Loads a model file into a model object, creates its sessions and frees what the model owns.
 * Loading sets defaults, reads metadata and hyper-parameters, builds the mel front end, binds and
 * places the weights, and last folds the batch norms. Each resource is stored in the model as soon
 * as it exists, so the destructor also cleans up after a load that stopped halfway.
 */
#include "arch/granite5_ctc/granite5_ctc_model.h"

#include <string>

#include "base/log.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "blocks/granite_conformer/granite_batch_norm_fold.h"
#include "blocks/granite_conformer/granite_frontend_config.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/tensor_binding.h"

namespace auralis::granite5_ctc {

namespace {

// Must run before load_into, which reads the file's capability flags and language lists into the
// same model; run later, it would overwrite them.
void set_defaults(Granite5CtcModel& model, const ModelFile& file) {
    model.ops = &granite5_ctc_ops;
    model.variant = file.variant.empty() ? kGranite5CtcDefaultVariant : file.variant;
    model.backend_name.clear();
    granite5_ctc_set_caps(&model);
    set_model_languages(&model, {});
}

MelFrontendConfig frontend_config(const Granite5CtcHparams& hp) {
    return granite_frontend_config(
        {hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length, hp.pad_mode, hp.window, hp.normalize});
}

// One of the front end's two tables, which this architecture requires.
auralis_status read_table(const ModelFile& file, const char* name, size_t count, std::vector<float>& values) {
    const F32TensorRead read = read_f32_tensor(file.gguf, file, name, count, kGranite5CtcLogPrefix, &values);
    if (read == F32TensorRead::kOk) return AURALIS_STATUS_OK;
    // Only a missing tensor gets its own message here, but every result other than kOk ends the
    // load.
    if (read == F32TensorRead::kMissing)
        engine_log(kLogError, "%s: required tensor \"%s\" is missing", kGranite5CtcLogPrefix, name);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status build_frontend(Granite5CtcModel& model, const ModelFile& file) {
    const Granite5CtcHparams& hp = model.hparams;
    MelFrontendConfig config = frontend_config(hp);
    // A real transform of n_fft points has n_fft / 2 + 1 bins: 512 gives 257, so a filterbank of
    // 80 bands must hold 257 × 80 = 20560 values.
    const size_t bins = size_t(hp.n_fft / 2 + 1);
    if (auto s = read_table(file, "frontend.mel_filterbank", bins * size_t(hp.num_mels), config.mel_filterbank); s) {
        return s;
    }
    if (auto s = read_table(file, "frontend.window", size_t(hp.win_length), config.window_values); s) return s;
    // The check comes after both tables are filled and before the front end is constructed from
    // them.
    if (auto s = mel_frontend_config_check(config, kGranite5CtcLogPrefix); s) return s;
    model.frontend = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

auralis_status load_into(Granite5CtcModel& model, const ModelFile& file, const auralis_model_params& params) {
    const gguf_context* meta = file.gguf;
    if (auto s = read_capability_flags(meta, &model.caps); s) return s;
    if (auto s = read_language_lists(meta, &model); s) return s;
    if (auto s = model.vocabulary.load(meta); s) return s;
    // The front end's table sizes and the weight binding both depend on these values, so they must
    // be read and checked first.
    if (auto s = granite5_ctc_hparams(meta, model.hparams); s) return s;
    if (auto s = build_frontend(model, file); s) return s;
    GgufTensorFile tensors;
    // The tensor context goes straight into the model, which frees it, while the open file stays
    // local and must last until the weights have been placed.
    if (!tensors.open(file.path, &model.weight_ctx, kGranite5CtcLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = granite5_ctc_weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    if (auto s = place_model_weights(model, file, tensors.gguf(), model.weight_ctx, params, kGranite5CtcLogPrefix,
                                     model.devices, model.storage);
        s) {
        return s;
    }
    // Comes last because the fold needs the bound blocks, their loaded statistics and a backend to
    // run on.
    return granite5_ctc_fuse_batch_norm(model);
}

}  // namespace

// Buffers go before the contexts whose tensors lie in them, and the backends go last because the
// buffers were allocated through them. The null tests cover a model whose load stopped early.
Granite5CtcModel::~Granite5CtcModel() noexcept(false) {
    guarded_buffer_free(fold_buffer);
    if (fold_ctx != nullptr) ggml_free(fold_ctx);
    release_mapped_weights(&storage);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    free_device_backends(&devices);
}

void granite5_ctc_set_caps(auralis_model* model) { model_caps_defaults(model); }

auralis_status granite5_ctc_fuse_batch_norm(Granite5CtcModel& model) {
    // Taking the last backend requires a non-empty list, so the weights must have been placed
    // before this call.
    return fold_granite_batch_norms(model.devices.backends.back(), model.hparams.conv_inner(), model.weights.blocks,
                                    kGranite5CtcLogPrefix, &model.fold_ctx, &model.fold_buffer);
}

bool granite5_ctc_session_ready(const auralis_session* session) {
    if (session == nullptr || session->model == nullptr) return false;
    const auto* model = static_cast<const Granite5CtcModel*>(session->model);
    return !model->devices.backends.empty() && model->frontend != nullptr;
}

auralis_status granite5_ctc_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_model_object<Granite5CtcModel>(
        file, params, out, [](Granite5CtcModel& model, const ModelFile& f, const auralis_model_params& p) {
            set_defaults(model, f);
            return load_into(model, f, p);
        });
}

auralis_status granite5_ctc_init_context(auralis_model* model, const auralis_session_params* params,
                                         auralis_session** out) {
    return new_session<Granite5CtcSession>(model, &granite5_ctc_ops, params, out);
}

}  // namespace auralis::granite5_ctc
