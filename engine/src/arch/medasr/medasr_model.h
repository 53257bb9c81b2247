// A loaded MedASR model and its session. The model holds the tokenizer, the
// hyper-parameters, the bound weights on their device, every block's batch
// norm folded into a scale and a shift on the host (the encoder graph takes
// them as inputs), and the front end. The session keeps its working buffers
// from run to run.
#pragma once

#include <ggml.h>

#include <memory>
#include <vector>

#include "arch/medasr/medasr_hparams.h"
#include "arch/medasr/medasr_weights.h"
#include "auralis.h"
#include "blocks/frontend/mel_frontend.h"
#include "runtime/arch_ops.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {
extern const arch_ops medasr_ops;
}  // namespace auralis

namespace auralis::medasr {

struct MedAsrModel : auralis_model {
    MedAsrModel() = default;
    ~MedAsrModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    MedAsrHparams hparams;
    MedAsrWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    // Block after block, hidden values each.
    std::vector<float> batch_norm_scale;
    std::vector<float> batch_norm_shift;
    std::unique_ptr<MelFrontend> frontend;
};

struct MedAsrSession : auralis_session {
    // Forgets the last graph's output, whose tensor dies with the run's
    // compute context.
    void on_run_end() override { last_output = nullptr; }

    ggml_tensor* last_output = nullptr;
    std::vector<float> features;  // frame-major mel rows: one clip, or B clips of L rows each
    std::vector<float> enc_out;   // the final-norm output on the host, for the dumps
    std::vector<float> logits;    // per clip T' rows of vocab_size values
};

// Folds every block's batch norm into the model's scale and shift vectors.
// AURALIS_STATUS_INVALID_ARGUMENT without blocks or width;
// AURALIS_STATUS_GGUF_LOAD_ERROR when `batch_norms` does not hold one entry
// per block or a block's statistics cannot be folded (logged).
auralis_status fuse_batch_norm(MedAsrModel& model, const std::vector<BatchNormTensors>& batch_norms);

auralis_status medasr_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status medasr_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out);

}  // namespace auralis::medasr
