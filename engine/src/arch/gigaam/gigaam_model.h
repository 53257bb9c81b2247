// The GigaAM model and session objects, the load hook that turns a GGUF file
// into a GigaamModel, and the session hook. A loaded model is immutable and
// may back several sessions; a session serves one run at a time and keeps
// its host buffers from run to run.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/gigaam/gigaam_host_head.h"
#include "arch/gigaam/gigaam_hparams.h"
#include "arch/gigaam/gigaam_mel.h"
#include "arch/gigaam/gigaam_weights.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {
extern const arch_ops gigaam_ops;
}  // namespace auralis

namespace auralis::gigaam {

struct GigaamModel : auralis_model {
    GigaamModel() = default;
    ~GigaamModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    GigaamHparams hparams;
    GigaamWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    GigaamMelConfig mel;
    GigaamHostHead head;
};

struct GigaamSession : auralis_session {
    // Forgets the last output and frees the buffers that grew past 4 MiB.
    void on_run_end() override;

    ggml_tensor* last_output = nullptr;  // of the last encoder graph; dies with its compute context
    std::vector<float> features;         // one clip's n_mels × n_frames, or a packed batch [B][n_mels][L]
    std::vector<float> window_features;  // one long-audio window's features
    std::vector<float> states;           // encoder states: frames × d_model, or B × T' × d_model
};

auralis_status gigaam_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status gigaam_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out);

}  // namespace auralis::gigaam
