// The SenseVoice model and session objects, the load hook that turns a GGUF
// file into a SenseVoiceModel, and the session hook. A loaded model is
// immutable and may back several sessions; a session serves one run at a
// time and keeps its host buffers and scheduler from run to run.
#pragma once

#include <ggml.h>

#include <memory>
#include <vector>

#include "arch/sensevoice/sensevoice_hparams.h"
#include "arch/sensevoice/sensevoice_weights.h"
#include "blocks/frontend/kaldi_fbank.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

extern const arch_ops sensevoice_ops;

// The window the model was trained on, also its stated max_audio_ms.
inline constexpr int32_t kSenseVoiceTrainedMs = 30000;

struct SenseVoiceModel : auralis_model {
    SenseVoiceModel() = default;
    ~SenseVoiceModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    SenseVoiceHparams hparams;
    SenseVoiceWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    std::unique_ptr<KaldiFbankConfig> fbank;  // with the file's CMVN vectors
};

struct SenseVoiceSession : auralis_session {
    std::vector<float> features;   // T rows of d_input values
    std::vector<float> positions;  // T + 4 rows of d_input values
    std::vector<float> log_probs;  // (T + 4) rows of vocab_size values per clip
    std::vector<int32_t> ctc_ids;  // the last decoded clip's ids
};

auralis_status sensevoice_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status sensevoice_init_context(auralis_model* model, const auralis_session_params* params,
                                       auralis_session** out);

}  // namespace auralis
