// The Silero VAD model: the file's tensors, the derived tensors the
// inference runs on (the padded STFT basis, each convolution layer as one
// dense matrix over a frame's time steps, the summed LSTM bias) and the host
// copies of the recurrent weights, plus the steps both file formats share to
// build it.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <vector>

#include "arch/silero_vad/silero_hparams.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/weights.h"

namespace auralis {

extern const arch_ops silero_vad_ops;

}  // namespace auralis

namespace auralis::silero_vad {

struct SileroWeights {
    // The file's tensors.
    ggml_tensor* stft_basis = nullptr;  // [n_fft, 2 n_bins]: real rows, then imaginary rows
    ggml_tensor* enc_w[4] = {};         // [3, C_d, C_d+1]
    ggml_tensor* enc_b[4] = {};         // [C_d+1]
    ggml_tensor* lstm_w_ih = nullptr;   // [C_4, 4H], gates i, f, g, o
    ggml_tensor* lstm_w_hh = nullptr;   // [H, 4H]
    ggml_tensor* lstm_b_ih = nullptr;   // [4H]
    ggml_tensor* lstm_b_hh = nullptr;   // [4H]
    ggml_tensor* head_w = nullptr;      // [H]
    ggml_tensor* head_b = nullptr;      // [1]
    // Derived on the primary backend.
    ggml_tensor* stft_basis_padded = nullptr;  // [n_fft, 2 n_bins_padded]
    ggml_tensor* enc_matrix[4] = {};           // [steps_d C'_d, steps_d+1 C_d+1]
    ggml_tensor* enc_bias[4] = {};             // [steps_d+1 C_d+1]
    ggml_tensor* lstm_bias = nullptr;          // [4H]: bias_ih + bias_hh
};

struct Model : auralis_model {
    Model();
    ~Model() noexcept(false) override;

    SileroHparams hparams;
    SileroWeights weights;
    ggml_context* weight_ctx = nullptr;  // descriptors of the file's tensors
    WeightStorage storage;
    ggml_context* derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    DeviceSelection devices;
    // host_w_hh[j * 4H + g] is the weight from previous hidden unit j to gate g.
    std::vector<float> host_w_hh;
    std::vector<float> host_head_w;
    float head_bias = 0.0f;
};

// Binds the fourteen file tensors with their types and extents; 4 at the
// first that does not fit.
auralis_status silero_vad_weights(ggml_context* ctx, const SileroHparams* hparams, SileroWeights* weights);

// Chooses the devices (the CPU alone unless the caller names a backend or a
// device) and places the weights: mapped or copied from a GGUF file, or
// allocated on the primary backend when `gguf` is null (the legacy file).
auralis_status silero_vad_place_weights(Model* model, const auralis_model_params* params, const ModelFile* file,
                                        gguf_context* gguf);

// Builds the derived device tensors and the host copies from the weights in
// place. 7 when their context or buffer cannot be made.
auralis_status silero_vad_derived_weights(Model* model);

// The whole tensor, from whichever backend holds it, as floats.
void tensor_to_host(std::vector<float>& out, const ggml_tensor* tensor);

// What the last steps of both loaders share: roles, feature bit, load time.
void finish_load(Model* model, int64_t start_us);

auralis_status silero_vad_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);

}  // namespace auralis::silero_vad
