#include "arch/parakeet/parakeet_model.h"

#include <cmath>
#include <new>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/model_readers.h"
#include "runtime/records.h"

namespace auralis {

namespace {

constexpr const char* kTag = "parakeet";

// The GGUF handle of the tensor pass, freed on every way out.
struct GgufHandle {
    gguf_context* ctx = nullptr;
    ~GgufHandle() {
        if (ctx != nullptr) gguf_free(ctx);
    }
};

void set_defaults(ParakeetModel& model, const ModelFile& file) {
    model.ops = &parakeet_ops;
    model.load_us = 0;
    model.variant = file.variant.empty() ? "tdt-0.6b-v2" : file.variant;
    model.backend_name.clear();
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamps = AURALIS_TIMESTAMPS_TOKEN;
    model.features = 0x8;
    set_model_languages(&model, {});
}

// The embedded diarizer needs the speaker-analysis architecture, which this
// build does not carry: the model loads for single-speaker runs.
void note_embedded_diarizer(const gguf_context* ctx, ParakeetModel& model) {
    bool embedded = false;
    if (gguf_opt_bool(ctx, "stt.parakeet.diarizer.embedded", kTag, false, embedded) == AURALIS_STATUS_OK && embedded) {
        model.embeds_diarizer = true;
        engine_log(kLogWarning,
                   "parakeet: the embedded diarizer is not supported by this build; runs are single-speaker "
                   "(auralis_run_params.diarize has no effect)");
    }
}

auralis_status fold_batch_norms(ParakeetModel& model) {
    const size_t blocks = model.weights.blocks.size();
    if (model.hparams.conv_norm_type != kConvBatchNorm || blocks == 0) return AURALIS_STATUS_OK;
    ggml_init_params params{2 * blocks * ggml_tensor_overhead() + 256, nullptr, true};
    model.fold_ctx = ggml_init(params);
    if (model.fold_ctx == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    const int64_t d = model.hparams.d_model;
    for (ConformerLayerWeights& block : model.weights.blocks) {
        block.batch_norm_scale = ggml_new_tensor_1d(model.fold_ctx, GGML_TYPE_F32, d);
        block.batch_norm_shift = ggml_new_tensor_1d(model.fold_ctx, GGML_TYPE_F32, d);
    }
    model.fold_buffer = ggml_backend_alloc_ctx_tensors(model.fold_ctx, model.devices.backends.back());
    if (model.fold_buffer == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    std::vector<float> gamma, beta, mean, var;
    for (size_t i = 0; i < blocks; ++i) {
        const BatchNormTensors& bn = model.weights.batch_norms[i];
        if (!read_tensor_to_f32(bn.weight, gamma) || !read_tensor_to_f32(bn.bias, beta) ||
            !read_tensor_to_f32(bn.running_mean, mean) || !read_tensor_to_f32(bn.running_var, var)) {
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        std::vector<float> scale(static_cast<size_t>(d)), shift(static_cast<size_t>(d));
        for (size_t e = 0; e < size_t(d); ++e) {
            scale[e] = gamma[e] / std::sqrt(var[e] + 1e-5f);
            shift[e] = beta[e] - mean[e] * scale[e];
        }
        ggml_backend_tensor_set(model.weights.blocks[i].batch_norm_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(model.weights.blocks[i].batch_norm_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return AURALIS_STATUS_OK;
}

auralis_status promote_pointwise(ParakeetModel& model) {
    std::vector<ConvPwPromotion> pairs;
    for (ConformerLayerWeights& block : model.weights.blocks) {
        if (block.pointwise1_weight->type == GGML_TYPE_F16) pairs.push_back({&block.pointwise1_weight, block.pointwise1_weight});
        if (block.pointwise2_weight->type == GGML_TYPE_F16) pairs.push_back({&block.pointwise2_weight, block.pointwise2_weight});
    }
    return promote_conv_pw_f32(model.devices, pairs, kTag, &model.promotion_ctx, &model.promotion_buffer);
}

auralis_status load_into(ParakeetModel& model, const ModelFile& file, const auralis_model_params& params) {
    const gguf_context* meta = file.gguf;
    if (auto s = read_capability_flags(meta, &model.caps); s) return s;
    if (auto s = read_language_lists(meta, &model); s) return s;
    if (auto s = model.vocabulary.load(meta); s) return s;
    if (auto s = parakeet_hparams(meta, model.hparams); s) return s;
    if (model.hparams.has_vad_head) model.features |= 0x4;
    if (parakeet_streaming_geometry(model.hparams)) model.caps.streaming = true;

    const MelFrontendConfig config = parakeet_frontend_config(model.hparams);
    if (auto s = mel_frontend_config_check(config, kTag); s) return s;

    GgufHandle tensors;
    gguf_init_params init{true, &model.weight_ctx};
    tensors.ctx = gguf_init_from_file(file.path.c_str(), init);
    if (tensors.ctx == nullptr) {
        engine_log(kLogError, "parakeet: cannot reopen \"%s\" for its tensors", file.path.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = parakeet_weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    // The filterbank grows with num_mels: built once the pre-encode tensor
    // has confirmed the count.
    model.frontend = std::make_unique<MelFrontend>(config);
    if (auto s = select_devices(params.backend, params.device, kTag, &model.devices); s) return s;
    model.primary_backend = model.devices.primary;
    model.backend_name = ggml_backend_name(model.devices.primary);
    if (auto s = load_weights(file, tensors.ctx, model.weight_ctx, model.devices, params, kTag, &model.storage); s) {
        return s;
    }
    note_embedded_diarizer(tensors.ctx, model);
    if (auto s = fold_batch_norms(model); s) return s;
    if (auto s = promote_pointwise(model); s) return s;
    return parakeet_decoder_init(model.hparams, model.weights, model.decoder);
}

}  // namespace

ParakeetModel::~ParakeetModel() noexcept(false) {
    guarded_buffer_free(fold_buffer);
    if (fold_ctx != nullptr) ggml_free(fold_ctx);
    guarded_buffer_free(promotion_buffer);
    if (promotion_ctx != nullptr) ggml_free(promotion_ctx);
    release_mapped_weights(&storage);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    free_device_backends(&devices);
}

void ParakeetSession::on_run_end() { last_encoder_output = nullptr; }

MelFrontendConfig parakeet_frontend_config(const ParakeetHparams& hp) {
    MelFrontendConfig config;
    config.sample_rate = hp.sample_rate;
    config.num_mels = hp.num_mels;
    config.n_fft = hp.n_fft;
    config.win_length = hp.win_length;
    config.hop_length = hp.hop_length;
    config.pre_emphasis = hp.pre_emphasis;
    config.f_min = hp.f_min;
    config.f_max = hp.f_max;
    config.normalize = hp.normalize;
    config.pad_mode = "constant";
    config.window = "hann_symmetric";
    return config;
}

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
    if (model == nullptr || model->ops != &parakeet_ops || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<ParakeetSession>();
    session->model = model;
    session->n_threads = params != nullptr ? params->n_threads : 0;
    session->kv_type = params != nullptr ? params->kv_type : 0;
    *out = session.release();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
