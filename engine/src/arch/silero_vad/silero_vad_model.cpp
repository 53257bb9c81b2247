/*
 * Builds a ready model from a GGUF file and provides the binding, placement and derivation steps
 * the legacy loader shares. Sizes come first because binding checks shapes against them; then
 * storage is placed, data is read, and the derived weights are computed from that data. Derivation
 * turns each encoder convolution into a dense matrix with its bias, pads the STFT basis, merges
 * the LSTM biases, and keeps host copies of the recurrent and head weights in the layout
 * lstm_decode reads. Model owns the contexts, buffers and backends behind the tensor pointers in
 * its weights.
 */
#include "arch/silero_vad/silero_vad_model.h"

#include <memory>

#include "base/log.h"
#include "runtime/model_defaults.h"
#include "runtime/records.h"
#include "runtime/tensor_binding.h"

namespace auralis::silero_vad {

namespace {

const std::vector<ggml_type> kF32Only = {GGML_TYPE_F32};

// The padded basis: the real half in rows [0, n_bins), the imaginary half
// from row n_bins_padded, so each half starts on a multiple of 8 rows; the
// rows between stay zero.
std::vector<float> padded_basis(const SileroHparams& h, const std::vector<float>& basis) {
    const size_t row = size_t(h.n_fft);
    // For n_fft = 256 this is 272 rows: source row 129, the first imaginary one, lands in row 136,
    // and rows 129 to 135 and 265 to 271 stay zero.
    std::vector<float> out(row * 2 * size_t(h.n_bins_padded), 0.0f);
    for (int32_t r = 0; r < h.n_bins; ++r) {
        std::copy_n(basis.begin() + ptrdiff_t(r * row), row, out.begin() + ptrdiff_t(r * row));
        std::copy_n(basis.begin() + ptrdiff_t((h.n_bins + r) * row), row,
                    out.begin() + ptrdiff_t((h.n_bins_padded + r) * row));
    }
    return out;
}

// Layer d as one matrix over a frame's flattened (step, channel) values: a
// kernel-3 convolution with one zero step at each end and the layer's
// stride. Row t * Cout + o, column u * C' + i.
std::vector<float> dense_layer(const SileroHparams& h, int d, const std::vector<float>& kernel) {
    const int64_t t_in = h.steps[d], t_out = h.steps[d + 1];
    const int64_t c_in = h.encoder_channels[d], c_out = h.encoder_channels[d + 1];
    // Layer 0 alone reads the padded spectrum, so its columns are 136 channels apart while the
    // kernel has 129; the extra columns stay zero.
    const int64_t c_in_padded = d == 0 ? h.n_bins_padded : c_in;
    const int64_t stride = h.encoder_strides[d];
    const int64_t columns = t_in * c_in_padded;
    std::vector<float> out(size_t(columns * t_out * c_out), 0.0f);
    for (int64_t t = 0; t < t_out; ++t) {
        for (int64_t o = 0; o < c_out; ++o) {
            float* row = out.data() + (t * c_out + o) * columns;
            for (int64_t k = 0; k < 3; ++k) {
                // Step t is centred on input step t * stride: with stride 2, t = 1 reads steps 1,
                // 2 and 3, while t = 0 reads -1, 0 and 1.
                const int64_t u = t * stride - 1 + k;
                // A step outside the input would meet the zero padding and add nothing, so it gets
                // no column.
                if (u < 0 || u >= t_in) continue;
                // The kernel tensor is {3, c_in, c_out} with the tap index varying fastest, hence
                // k + 3 * i + 3 * c_in * o.
                for (int64_t i = 0; i < c_in; ++i) row[u * c_in_padded + i] = kernel[size_t(k + 3 * i + 3 * c_in * o)];
            }
        }
    }
    return out;
}

// Outputs are ordered by step and then channel, so one copy of the per-channel bias for each step
// lines up with the rows of dense_layer.
std::vector<float> repeated_bias(const std::vector<float>& bias, int32_t steps) {
    std::vector<float> out;
    out.reserve(bias.size() * size_t(steps));
    for (int32_t t = 0; t < steps; ++t) out.insert(out.end(), bias.begin(), bias.end());
    return out;
}

void set_defaults(Model& model, const ModelFile& file) {
    model.ops = &silero_vad_ops;
    model.variant = file.variant.empty() ? "silero-vad-v6.2" : file.variant;
    model_caps_defaults(&model);
}

auralis_status load_into(Model& model, const ModelFile& file, const auralis_model_params* params) {
    if (auto s = silero_vad_hparams(file.gguf, &model.hparams); s) return s;
    GgufTensorFile tensors;
    // Passes weight_ctx by address for the tensor descriptors; the model owns that context from
    // here, also when a later step fails.
    if (!tensors.open(file.path, &model.weight_ctx, kArchName)) {
        engine_log(kLogError, "%s: failed to reopen \"%s\" for tensor data", kArchName, file.path.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Binding precedes placement, so a missing tensor or a wrong shape is reported before weight
    // storage is set up.
    if (auto s = silero_vad_weights(model.weight_ctx, &model.hparams, &model.weights); s) return s;
    if (auto s = silero_vad_place_weights(&model, params, &file, tensors.gguf()); s) return s;
    if (auto s = read_tensor_data(file, tensors.gguf(), model.weight_ctx, kArchName, &model.storage); s) return s;
    if (auto s = silero_vad_derived_weights(&model); s) {
        engine_log(kLogError, "%s: derived weight allocation failed", kArchName);
        return s;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

Model::Model() = default;

// Destructors are noexcept by default; noexcept(false) lets an exception from a release call
// propagate. The backends go after the buffers allocated on them, and primary_backend is a second
// pointer to devices.primary, so it is cleared and not freed.
Model::~Model() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    if (derived_ctx != nullptr) ggml_free(derived_ctx);
    guarded_buffer_free(derived_buffer);
    free_device_backends(&devices);
    primary_backend = nullptr;
}

auralis_status silero_vad_weights(ggml_context* ctx, const SileroHparams* hparams, SileroWeights* weights) {
    const SileroHparams& h = *hparams;
    SileroWeights& w = *weights;
    const int64_t gates = 4 * int64_t(h.lstm_hidden);
    Binder bind(ctx, kArchName);
    // The && chain and the loop condition stop at the first tensor that fails to bind, leaving
    // later pointers unset. The weights are usable only after an OK status.
    bool bound = bind(w.stft_basis, "frontend.stft_basis", kF32Only, {h.n_fft, 2 * int64_t(h.n_bins)});
    for (int d = 0; d < 4 && bound; ++d) {
        const int64_t c_in = h.encoder_channels[d], c_out = h.encoder_channels[d + 1];
        bound = bind.formatted(w.enc_w[d], "enc.", d, "conv.weight", kF32Only, {3, c_in, c_out}) &&
                bind.formatted(w.enc_b[d], "enc.", d, "conv.bias", kF32Only, {c_out});
    }
    bound = bound && bind(w.lstm_w_ih, "lstm.weight_ih", kF32Only, {h.encoder_channels[4], gates}) &&
            bind(w.lstm_w_hh, "lstm.weight_hh", kF32Only, {h.lstm_hidden, gates}) &&
            bind(w.lstm_b_ih, "lstm.bias_ih", kF32Only, {gates}) &&
            bind(w.lstm_b_hh, "lstm.bias_hh", kF32Only, {gates}) &&
            bind(w.head_w, "head.weight", kF32Only, {h.lstm_hidden}) && bind(w.head_b, "head.bias", kF32Only, {1});
    return bound ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status silero_vad_place_weights(Model* model, const auralis_model_params* params, const ModelFile* file,
                                        gguf_context* gguf) {
    // The VAD is small enough that the CPU serves it best: only a caller
    // that names a backend or a device moves it.
    int32_t request = AURALIS_BACKEND_CPU;
    ggml_backend_dev_t device = nullptr;
    if (params != nullptr && (params->backend != AURALIS_BACKEND_AUTO || params->device != nullptr)) {
        request = params->backend;
        device = static_cast<ggml_backend_dev_t>(params->device);
    }
    if (auto s = select_devices(request, device, kArchName, &model->devices); s) return s;
    model->backend_name = ggml_backend_name(model->devices.primary);
    model->primary_backend = model->devices.primary;
    // Without a GGUF context there is no file data to place, so storage is allocated and the
    // caller must upload every tensor itself.
    if (gguf == nullptr) return alloc_weight_storage(model->weight_ctx, model->devices, kArchName, &model->storage);
    const auralis_model_params defaults = default_model_params();
    return place_weights(*file, gguf, model->weight_ctx, model->devices, params != nullptr ? *params : defaults,
                         kArchName, &model->storage);
}

void tensor_to_host(std::vector<float>& out, const ggml_tensor* tensor) {
    // One float per element matches ggml_nbytes only for F32, which binding enforces for the
    // tensors passed here.
    out.resize(size_t(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, out.data(), 0, ggml_nbytes(tensor));
}

auralis_status silero_vad_derived_weights(Model* model) {
    const SileroHparams& h = model->hparams;
    SileroWeights& w = model->weights;
    std::vector<float> basis, kernel, bias, bias_ih, bias_hh;
    tensor_to_host(basis, w.stft_basis);
    const std::vector<float> basis_padded = padded_basis(h, basis);
    std::vector<float> matrices[4], biases[4];
    for (int d = 0; d < 4; ++d) {
        tensor_to_host(kernel, w.enc_w[d]);
        tensor_to_host(bias, w.enc_b[d]);
        matrices[d] = dense_layer(h, d, kernel);
        // Uses steps[d + 1], the layer's output length, to match the matrix rows.
        biases[d] = repeated_bias(bias, h.steps[d + 1]);
    }
    tensor_to_host(bias_ih, w.lstm_b_ih);
    tensor_to_host(bias_hh, w.lstm_b_hh);
    // Both biases are added to the same gate sums, so one merged vector replaces them.
    for (size_t g = 0; g < bias_ih.size(); ++g) bias_ih[g] += bias_hh[g];

    // Ten tensors: the basis, four matrices, four biases and the LSTM bias. Adding another upload
    // means raising this number.
    TensorUpload upload(10, kArchName);
    // The host vectors are handed over by address, so they have to stay alive and unchanged until
    // build returns.
    upload.add(&w.stft_basis_padded, {h.n_fft, 2 * int64_t(h.n_bins_padded)}, &basis_padded);
    for (int d = 0; d < 4; ++d) {
        const int64_t c_in_padded = d == 0 ? h.n_bins_padded : h.encoder_channels[d];
        const int64_t outputs = int64_t(h.steps[d + 1]) * h.encoder_channels[d + 1];
        upload.add(&w.enc_matrix[d], {h.steps[d] * c_in_padded, outputs}, &matrices[d]);
        upload.add(&w.enc_bias[d], {outputs}, &biases[d]);
    }
    upload.add(&w.lstm_bias, {4 * int64_t(h.lstm_hidden)}, &bias_ih);
    if (!upload.build(model->devices.primary, &model->derived_ctx, &model->derived_buffer)) {
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // Marks the buffer as weights, which the ggml scheduler takes into account when it assigns
    // operations to backends.
    ggml_backend_buffer_set_usage(model->derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const size_t hidden = size_t(h.lstm_hidden), gates = 4 * hidden;
    std::vector<float> w_hh;
    tensor_to_host(w_hh, w.lstm_w_hh);
    model->host_w_hh.assign(hidden * gates, 0.0f);
    for (size_t j = 0; j < hidden; ++j) {
        // Transposes so that the weights of one hidden value are contiguous, as gate_tile needs.
        // With 128 hidden values, j = 2 and g = 5 move from element 642 to element 1029.
        for (size_t g = 0; g < gates; ++g) model->host_w_hh[j * gates + g] = w_hh[j + hidden * g];
    }
    tensor_to_host(model->host_head_w, w.head_w);
    std::vector<float> head_bias;
    tensor_to_host(head_bias, w.head_b);
    model->head_bias = head_bias[0];
    return AURALIS_STATUS_OK;
}

// Both loaders call this last, so kFeatureLoaded marks a model whose weights are complete, and
// load_us covers the whole load.
void finish_load(Model* model, int64_t start_us) {
    model->roles = AURALIS_ROLE_VAD;
    model->features |= kFeatureLoaded;
    model->load_us = ggml_time_us() - start_us;
}

auralis_status silero_vad_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Model>();
    set_defaults(*model, *file);
    // A failure destroys the model and leaves *out as the caller had it, unlike the legacy loader,
    // which clears it first.
    if (auto s = load_into(*model, *file, params); s) return s;
    finish_load(model.get(), start);
    *out = model.release();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::silero_vad
