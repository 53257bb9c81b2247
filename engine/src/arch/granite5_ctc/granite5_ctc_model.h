// The Granite 5 CTC model and session objects, the load hook that turns a
// GGUF file into a Granite5CtcModel, and the session hook. A loaded model is
// immutable and may back several sessions; a session serves one run at a
// time and keeps its host buffers and scheduler from run to run.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <memory>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_hparams.h"
#include "arch/granite5_ctc/granite5_ctc_weights.h"
#include "blocks/frontend/mel_frontend.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {
extern const arch_ops granite5_ctc_ops;
}  // namespace auralis

namespace auralis::granite5_ctc {

// The variant of a file that names none.
inline constexpr const char* kGranite5CtcDefaultVariant = "granite-speech-5.0-470m-turboctc";

struct Granite5CtcModel : auralis_model {
    Granite5CtcModel() = default;
    ~Granite5CtcModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    Granite5CtcHparams hparams;
    Granite5CtcWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    ggml_context* fold_ctx = nullptr;  // the blocks' folded batch norms
    ggml_backend_buffer_t fold_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

struct Granite5CtcSession : auralis_session {
    std::vector<float> features;     // B clips × T rows × input_dim
    std::vector<float> logits;       // B clips × T_final rows × output_dim
    std::vector<float> clip_logits;  // one clip's rows, turned into log-probabilities by the decoder
};

auralis_status granite5_ctc_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status granite5_ctc_init_context(auralis_model* model, const auralis_session_params* params,
                                         auralis_session** out);

// Sample rate 16000, no translation, the loaded bit; the timestamp level
// stays the defaults' (none).
void granite5_ctc_set_caps(auralis_model* model);

// The fold of every block's batch norm (conv_expansion × hidden channels) on
// the model's last backend. AURALIS_STATUS_GGUF_LOAD_ERROR for statistics
// that cannot be folded, AURALIS_STATUS_OUT_OF_MEMORY.
auralis_status granite5_ctc_fuse_batch_norm(Granite5CtcModel& model);

// A session whose model has its backends and its front end.
bool granite5_ctc_session_ready(const auralis_session* session);

}  // namespace auralis::granite5_ctc
