// The FunASR-Nano model and session objects, the load hook that turns a
// GGUF file into a FunAsrNanoModel, and the session hook. A loaded model is
// read-only and may back several sessions; a session serves one run at a
// time and keeps its key-value cache and host buffers from run to run.
#pragma once

#include <ggml.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_hparams.h"
#include "arch/funasr_nano/funasr_nano_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "blocks/frontend/kaldi_fbank.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/chatml_ids.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/tensor_store.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

extern const arch_ops funasr_nano_ops;

namespace funasr_nano {

// The sessions' first cache, before a run asks for more.
inline constexpr int32_t kInitialKvPositions = 2048;

struct FunAsrNanoModel : auralis_model {
    FunAsrNanoModel() = default;
    ~FunAsrNanoModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    FunAsrNanoHparams hparams;
    FunAsrNanoWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    TensorStore gate_up;  // the packed gate+up copies
    std::unique_ptr<KaldiFbankConfig> fbank;
    std::string chat_template;  // kept as the file has it; the prompt never uses it
    ChatMlIds chat;
};

struct FunAsrNanoSession : auralis_session {
    ~FunAsrNanoSession() noexcept(false) override;

    LmKvCache kv;
    LmBatchedKv kv_batched;          // the batched runs' cache, kept while the batch keeps its shape
    std::vector<float> features;     // T_lfr rows of d_input filterbank values
    std::vector<float> positions;    // T_lfr rows of d_input sinusoidal positions
    std::vector<float> encoder_out;  // T_lfr rows of d_model values
    std::vector<float> adaptor_out;  // T_lfr rows of llm_dim values
    bool flash_prefill = true;
    bool flash = true;
};

// The capability defaults and feature bits, before the file's flags.
void funasr_nano_set_caps(FunAsrNanoModel& model);

}  // namespace funasr_nano

auralis_status funasr_nano_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status funasr_nano_init_context(auralis_model* model, const auralis_session_params* params,
                                        auralis_session** out);

}  // namespace auralis
