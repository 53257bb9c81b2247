// The ECAPA-TDNN model: hyper-parameters, label table, front end, the
// file's weights (Q8_0 matrices widened to F16 at load) and the first
// layer's weight rearranged into rows of the host-gathered frame windows.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <memory>

#include "arch/ecapa_tdnn/ecapa_hparams.h"
#include "arch/ecapa_tdnn/ecapa_weights.h"
#include "blocks/frontend/mel_frontend.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/role_ops.h"
#include "runtime/weights.h"

namespace auralis {

extern const arch_ops ecapa_tdnn_ops;

}  // namespace auralis

namespace auralis::ecapa_tdnn {

struct Model : auralis_model {
    Model() = default;
    ~Model() noexcept(false) override;

    EcapaHparams hparams;
    EcapaWeights weights;
    ggml_context* weight_ctx = nullptr;
    WeightStorage storage;
    DeviceSelection devices;
    ggml_context* derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    LabelTable labels;
    std::unique_ptr<MelFrontend> frontend;
};

// Fills every tensor that is not mapped from the file: read as stored,
// Q8_0 data widened into its F16 tensor. 4 with a line naming the tensor.
auralis_status ecapa_tdnn_load_tensors(const ModelFile& file, gguf_context* gguf, ggml_context* weights,
                                       const WeightStorage& storage);

// The first layer's weight as [K0, C]: row o holds tap after tap of the
// num_mels input weights, zero-padded to K0. 7 when it cannot be allocated.
auralis_status ecapa_tdnn_im2col_weights(Model* model);

const LabelTable* ecapa_tdnn_labels(const auralis_model* model);

auralis_status ecapa_tdnn_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);

}  // namespace auralis::ecapa_tdnn
