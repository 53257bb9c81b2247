// The Voxtral model and session objects, the load hook that turns a GGUF
// file into a VoxtralModel and the session hook. A loaded model is
// read-only and may back several sessions; a session serves one run at a
// time and keeps its key-value cache and host buffers from run to run.
#pragma once

#include <ggml.h>

#include <memory>
#include <vector>

#include "arch/voxtral/voxtral_hparams.h"
#include "arch/voxtral/voxtral_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "blocks/frontend/mel_frontend.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/tensor_store.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

extern const arch_ops voxtral_ops;

namespace voxtral {

inline constexpr const char* kDefaultVariant = "voxtral-mini-3b-2507";
// The sessions' first cache, before a run asks for more.
inline constexpr int32_t kInitialKvPositions = 4096;
// Room of the session's scheduler.
inline constexpr int32_t kSchedulerGraphNodes = 16384;

struct VoxtralModel : auralis_model {
    ~VoxtralModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    TensorStore gate_up;  // the packed gate+up copies
    std::unique_ptr<MelFrontend> frontend;
    int32_t bos_id = -1;
    int32_t inst_id = -1;           // "[INST]"
    int32_t begin_audio_id = -1;    // "[BEGIN_AUDIO]"
    int32_t inst_end_id = -1;       // "[/INST]"
    int32_t transcription_id = -1;  // "[TRANSCRIBE]"
    int32_t eos_id = -1;
};

struct VoxtralSession : auralis_session {
    ~VoxtralSession() noexcept(false) override;

    LmKvCache kv;
    LmBatchedKv kv_batched;               // the batched runs' cache, kept while the batch keeps its shape
    std::vector<float> mel;               // num_mels rows of n_frames values
    std::vector<float> audio_embeddings;  // hidden values per audio token
    bool flash_enc = true;
    bool flash_dec = true;
};

// The capability defaults and feature bits, before the file's flags.
void set_caps(VoxtralModel& model);

}  // namespace voxtral

auralis_status voxtral_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status voxtral_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out);

}  // namespace auralis
