/*
 * Turns a GGUF file into a SenseVoiceModel and opens sessions on it. sensevoice_load applies the
 * defaults and then load_into, which reads the metadata, binds the tensors, places the weights on
 * the devices and builds the filterbank last. Each stage uses what the earlier ones left in the
 * model, so their order is fixed. The model owns its ggml context, storage and backends, and its
 * destructor releases them.
 */
#include "arch/sensevoice/sensevoice_model.h"

#include <memory>
#include <utility>

#include "base/log.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/records.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

// Has to run before load_into, so that the flags and languages read from the file are applied over
// these defaults and not the other way round.
void set_defaults(SenseVoiceModel& model, const ModelFile& file) {
    model.ops = &sensevoice_ops;
    model.load_us = 0;
    model.variant = file.variant.empty() ? "sensevoice-small" : file.variant;
    model.backend_name.clear();
    model_caps_defaults(&model);
    model.caps.timestamps = AURALIS_TIMESTAMPS_NONE;
    model.features |= AURALIS_FEATURE_ITN;
    set_model_languages(&model, {});
}

// The CMVN vectors on the host, and the filterbank completed from them.
auralis_status build_fbank(SenseVoiceModel& model) {
    const SenseVoiceHparams& hp = model.hparams;
    KaldiFbankConfig source;
    source.num_mels = hp.num_mels;
    source.sample_rate = hp.sample_rate;
    source.win_length = hp.win_length;
    source.hop_length = hp.hop_length;
    source.lfr_m = hp.lfr_m;
    source.lfr_n = hp.lfr_n;
    source.feature_dim = hp.d_input;
    source.upscale_samples = hp.upscale_samples;
    source.apply_cmvn = true;
    // The CMVN values are read out of the weight tensors, so the weights must have been placed
    // before this point.
    if (!tensor_to_f32(model.weights.cmvn_shift, source.cmvn_shift, kSenseVoiceLogPrefix) ||
        !tensor_to_f32(model.weights.cmvn_scale, source.cmvn_scale, kSenseVoiceLogPrefix)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // model.fbank stays null until the configuration has passed its check, and
    // sensevoice_session_ready tests that pointer.
    if (auto s = kaldi_fbank_config_check(source, kSenseVoiceLogPrefix); s) return s;
    model.fbank = std::make_unique<KaldiFbankConfig>();
    kaldi_fbank_init(*model.fbank, std::move(source));
    return AURALIS_STATUS_OK;
}

auralis_status load_into(SenseVoiceModel& model, const ModelFile& file, const auralis_model_params& params) {
    const gguf_context* meta = file.gguf;
    if (auto s = read_capability_flags(meta, &model.caps); s) return s;
    if (auto s = read_language_lists(meta, &model); s) return s;
    if (auto s = model.vocabulary.load(meta); s) return s;
    if (auto s = sensevoice_hparams(meta, model.hparams); s) return s;
    // Must precede build_sensevoice_weights, which refuses a vocab_size of 0 and uses it as the
    // CTC head's expected width.
    model.hparams.vocab_size = int32_t(model.vocabulary.tokens.size());
    model.caps.max_audio_ms = kSenseVoiceTrainedMs;

    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kSenseVoiceLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = build_sensevoice_weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    if (auto s = place_model_weights(model, file, tensors.gguf(), model.weight_ctx, params, kSenseVoiceLogPrefix,
                                     model.devices, model.storage);
        s) {
        return s;
    }
    return build_fbank(model);
}

}  // namespace

// The weights and the context that describes them go first, and the backends they were placed on
// last.
SenseVoiceModel::~SenseVoiceModel() noexcept(false) {
    release_mapped_weights(&storage);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    free_device_backends(&devices);
}

auralis_status sensevoice_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_model_object<SenseVoiceModel>(
        file, params, out, [](SenseVoiceModel& model, const ModelFile& f, const auralis_model_params& p) {
            set_defaults(model, f);
            return load_into(model, f, p);
        });
}

// Runs reach the model through the session's pointer, so the model has to outlive its sessions.
auralis_status sensevoice_init_context(auralis_model* model, const auralis_session_params* params,
                                       auralis_session** out) {
    return new_session<SenseVoiceSession>(model, &sensevoice_ops, params, out);
}

}  // namespace auralis
