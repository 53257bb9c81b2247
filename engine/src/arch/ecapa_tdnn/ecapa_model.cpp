/*
 * Loads the network from a GGUF file into a Model and tears it down again. The steps run in a
 * fixed order, since each uses what earlier ones stored in the model: hyper-parameters, labels,
 * front end, tensor descriptors, devices, weight placement, tensor data and, last, the rearranged
 * first-layer weight. Q8_0 descriptors become F16 before the weights are placed, and their data is
 * converted later, when it is read. A failing step returns its status, and the partly filled Model
 * is then destroyed.
 */
#include "arch/ecapa_tdnn/ecapa_model.h"

#include <fstream>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_labels.h"
#include "arch/ecapa_tdnn/q8_widening.h"
#include "base/log.h"
#include "runtime/model_defaults.h"
#include "runtime/records.h"
#include "runtime/tensor_binding.h"

namespace auralis::ecapa_tdnn {

namespace {

auralis_status build_frontend(Model& model, const ModelFile& file) {
    const EcapaHparams& h = model.hparams;
    MelFrontendConfig config;
    config.sample_rate = h.sample_rate;
    config.num_mels = h.num_mels;
    config.n_fft = h.n_fft;
    config.win_length = h.win_length;
    config.hop_length = h.hop_length;
    config.window = h.window;
    config.pad_mode = h.pad_mode;
    config.normalize = h.normalize;
    config.log_clamp_min = h.log_clamp_min;
    config.top_db = h.top_db;
    // Pre-emphasis, the band limits and the frame count rule are fixed here; the hyper-parameters
    // have no fields for them.
    config.pre_emphasis = 0.0f;
    config.f_min = 0.0f;
    config.f_max = 8000.0f;
    config.frame_count_ceil = false;
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, and the filterbank holds one value per
    // mel band and bin: 80 bands with n_fft = 400 need 80 * 201 = 16080 values.
    const size_t count = size_t(h.num_mels) * size_t(h.n_fft / 2 + 1);
    if (read_f32_tensor(file.gguf, file, "frontend.mel_filterbank", count, kArchName, &config.mel_filterbank) !=
        F32TensorRead::kOk) {
        engine_log(kLogError, "%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", kArchName,
                   count);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = mel_frontend_config_check(config, kArchName); s) return s;
    model.frontend = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

auralis_status load_into(Model& model, const ModelFile& file, const auralis_model_params& params) {
    if (auto s = ecapa_tdnn_hparams(file.gguf, &model.hparams); s) return s;
    if (auto s = ecapa_tdnn_read_labels(file.gguf, &model.labels); s) return s;
    // The label count is the classifier's output width, so it must be set before
    // ecapa_tdnn_weights checks the shapes of cls.out against it.
    model.hparams.n_labels = int32_t(model.labels.codes.size());
    if (auto s = build_frontend(model, file); s) return s;
    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kArchName)) {
        engine_log(kLogError, "%s: failed to reopen \"%s\" for tensor data", kArchName, file.path.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = ecapa_tdnn_weights(model.weight_ctx, &model.hparams, &model.weights); s) return s;
    // Comes after the binding, which checks the types as the file stores them, and before
    // place_weights, which must see the F16 types the tensors will hold. read_tensor later
    // recognises a widened tensor by the difference between its type and the file's.
    if (const int32_t widened = widen_q8_0_descriptors(model.weight_ctx); widened > 0) {
        engine_log(kLogInfo, "%s: %d Q8_0 weights widened to F16 at load", kArchName, widened);
    }
    if (auto s = select_devices(params.backend, params.device, kArchName, &model.devices); s) return s;
    model.backend_name = ggml_backend_name(model.devices.primary);
    model.primary_backend = model.devices.primary;
    if (auto s =
            place_weights(file, tensors.gguf(), model.weight_ctx, model.devices, params, kArchName, &model.storage);
        s) {
        return s;
    }
    if (auto s = ecapa_tdnn_load_tensors(file, tensors.gguf(), model.weight_ctx, model.storage); s) return s;
    // Reads the data of blk0_w back, so it can run only once the tensors are filled.
    if (auto s = ecapa_tdnn_im2col_weights(&model); s) {
        engine_log(kLogError, "%s: derived weight allocation failed", kArchName);
        return s;
    }
    return AURALIS_STATUS_OK;
}

// One tensor's bytes as the model holds them: the file's, or the widened
// F16 values of its Q8_0 data.
auralis_status read_tensor(std::ifstream& in, gguf_context* gguf, ggml_tensor* t, std::vector<uint8_t>& bytes,
                           std::vector<ggml_fp16_t>& widened) {
    const char* name = ggml_get_name(t);
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) {
        engine_log(kLogError, "%s: tensor \"%s\" not in gguf data", kArchName, name);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const ggml_type stored = gguf_get_tensor_type(gguf, id);
    const size_t stored_size = gguf_get_tensor_size(gguf, id);
    // The one permitted difference between file and tensor is Q8_0 data for an F16 tensor; other
    // type mismatches are refused below.
    const bool widen = stored == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
    if (!widen && stored != t->type) {
        engine_log(kLogError, "%s: tensor \"%s\" is %s in the file but bound as %s", kArchName, name,
                   ggml_type_name(stored), ggml_type_name(t->type));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // ggml_nbytes(t) gives the F16 size of a widened tensor, so that case is left to its own size
    // check after the read.
    if (!widen && stored_size != ggml_nbytes(t)) {
        engine_log(kLogError, "%s: tensor \"%s\" size mismatch", kArchName, name);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    bytes.resize(stored_size);
    // seekg fails on a stream whose fail bit is set, so old state flags are dropped before each
    // seek.
    in.clear();
    // GGUF tensor offsets count from the start of the data section, not of the file, hence the
    // sum.
    in.seekg(std::streamoff(gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id)));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(stored_size))) {
        engine_log(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", kArchName, name, stored_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!widen) {
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        return AURALIS_STATUS_OK;
    }
    const int64_t elements = ggml_nelements(t);
    // Q8_0 packs 32 values into a 34-byte block, so 64 elements take 68 bytes in the file and 128
    // bytes once widened to F16.
    if (stored_size != ggml_row_size(GGML_TYPE_Q8_0, elements)) {
        engine_log(kLogError, "%s: Q8_0 tensor \"%s\" size mismatch", kArchName, name);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t blocks = elements / ggml_blck_size(GGML_TYPE_Q8_0);
    widened.resize(size_t(elements));
    if (auto s = widen_q8_0(bytes.data(), blocks, q8_0_worker_count(blocks), widened.data()); s) return s;
    ggml_backend_tensor_set(t, widened.data(), 0, ggml_nbytes(t));
    return AURALIS_STATUS_OK;
}

}  // namespace

// The derived buffer was allocated on devices.primary, so the buffers go before the backends.
// primary_backend is only a second pointer to devices.primary, so it is cleared and not freed.
Model::~Model() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    if (derived_ctx != nullptr) ggml_free(derived_ctx);
    guarded_buffer_free(derived_buffer);
    free_device_backends(&devices);
    primary_backend = nullptr;
}

auralis_status ecapa_tdnn_load_tensors(const ModelFile& file, gguf_context* gguf, ggml_context* weights,
                                       const WeightStorage& storage) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) {
        engine_log(kLogError, "%s: failed to reopen %s for tensor data", kArchName, file.path.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Shared by all tensors of the loop, so the two buffers keep their capacity instead of being
    // allocated anew for each tensor.
    std::vector<uint8_t> bytes;
    std::vector<ggml_fp16_t> widened;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (backend_owns_tensor(storage, t)) continue;
        if (auto s = read_tensor(in, gguf, t, bytes, widened); s) return s;
    }
    return AURALIS_STATUS_OK;
}

// Row o of the result lines up with a frame window from ecapa_tdnn_mel_im2col, so their dot
// product is the first convolution's output for channel o before the bias. With 80 mels and 5 taps
// a row has 400 weights and is rounded up to 416; the last 16 stay zero.
auralis_status ecapa_tdnn_im2col_weights(Model* model) {
    const EcapaHparams& h = model->hparams;
    const ggml_tensor* source = model->weights.blk0_w;
    const int64_t mels = h.num_mels, c = h.block_channels(), taps = h.kernel_sizes[0], row = h.im2col_row();
    std::vector<float> w;
    if (!tensor_to_f32(source, w, kArchName)) return AURALIS_STATUS_OUT_OF_MEMORY;
    std::vector<float> rows(size_t(row * c), 0.0f);
    for (int64_t o = 0; o < c; ++o) {
        for (int64_t t = 0; t < taps; ++t) {
            // The source is ordered mel, output channel, tap, with mel fastest. With 80 mels, C =
            // 1024 and rows of 416, the weight for m = 3, o = 2, t = 1 moves from 3 + 80 * (2 +
            // 1024) = 82083 to 2 * 416 + 80 + 3 = 915.
            for (int64_t m = 0; m < mels; ++m) rows[size_t(o * row + t * mels + m)] = w[size_t(m + mels * (o + c * t))];
        }
    }
    // The last field is no_alloc: the context holds only the tensor's descriptor, while its data
    // lives in derived_buffer.
    ggml_init_params init{4 * ggml_tensor_overhead(), nullptr, true};
    // Context and buffer are stored in the model as soon as they exist, so the destructor frees
    // them if a later step fails.
    model->derived_ctx = ggml_init(init);
    if (model->derived_ctx == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    // Keeps the type of blk0_w. The binding admits only F32 or F16 for it, so the two upload
    // branches below cover both cases.
    ggml_tensor* t = ggml_new_tensor_2d(model->derived_ctx, source->type, row, c);
    ggml_set_name(t, "blk.0.conv.weight.im2col");
    model->derived_buffer = ggml_backend_alloc_ctx_tensors(model->derived_ctx, model->devices.primary);
    if (model->derived_buffer == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(model->derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(rows.size());
        ggml_fp32_to_fp16_row(rows.data(), half.data(), int64_t(rows.size()));
        ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
    } else {
        ggml_backend_tensor_set(t, rows.data(), 0, ggml_nbytes(t));
    }
    model->weights.blk0_w_im2col = t;
    return AURALIS_STATUS_OK;
}

const LabelTable* ecapa_tdnn_labels(const auralis_model* model) {
    // The ops pointer identifies the concrete model type, which is what makes the cast below
    // valid; a model of another architecture gives null.
    if (model == nullptr || model->ops != &ecapa_tdnn_ops) return nullptr;
    return &static_cast<const Model*>(model)->labels;
}

// Null params mean the defaults. `*out` is written only on success and then passes ownership to
// the caller; on failure the unique_ptr destroys the model and `*out` stays as it was.
auralis_status ecapa_tdnn_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Model>();
    model->ops = &ecapa_tdnn_ops;
    model->variant = file->variant.empty() ? "lang-id-voxlingua107-ecapa" : file->variant;
    model_caps_defaults(model.get());
    const auralis_model_params defaults = default_model_params();
    if (auto s = load_into(*model, *file, params != nullptr ? *params : defaults); s) return s;
    // The role and the loaded flag are set only after load_into has succeeded.
    model->roles = AURALIS_ROLE_LANGID;
    model->features |= kFeatureLoaded;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::ecapa_tdnn
