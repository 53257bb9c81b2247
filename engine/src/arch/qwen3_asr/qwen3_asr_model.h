// The Qwen3-ASR model and session objects, the load hook that turns a GGUF
// file into a QwenAsrModel and the session hook. A loaded model is
// read-only and may back several sessions; a session serves one run at a
// time and keeps its key-value cache, features and audio embeddings from
// run to run.
#pragma once

#include <ggml.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_hparams.h"
#include "arch/qwen3_asr/qwen3_asr_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "blocks/frontend/mel_frontend.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/chatml_ids.h"
#include "family/audio_llm/lm_context.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/tensor_store.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

extern const arch_ops qwen3_asr_ops;

namespace qwen3_asr {

using ChatIds = ChatMlIds;

// The sessions' first cache, before a run asks for more.
inline constexpr int32_t kInitialKvPositions = 2048;

struct QwenAsrModel : auralis_model {
    QwenAsrModel() = default;
    ~QwenAsrModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    TensorStore gate_up;  // the packed gate+up copies
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;  // kept as the file has it; the prompt never uses it
    ChatIds chat;
};

struct QwenAsrSession : auralis_session {
    ~QwenAsrSession() noexcept(false) override;

    LmKvCache kv;
    LmBatchedKv kv_batched;      // the batched run's, kept while the batch keeps its shape
    std::vector<float> mel;      // the last clip's features, band-major
    std::vector<float> enc_out;  // the last clip's audio embeddings, output_dim values per token
    bool flash_enc = true;
    bool flash_dec = true;
};

// The defaults of the capabilities and feature bits.
void set_caps(QwenAsrModel& model);

// The output tokens a prompt must leave room for in the context.
inline constexpr int32_t kOutputReserve = kLmOutputReserveTokens;

// A run's context: the session's cap when it is below the model's.
int32_t context_size(const QwenAsrSession& session, const QwenAsrModel& model);

}  // namespace qwen3_asr

auralis_status qwen3_asr_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status qwen3_asr_init_context(auralis_model* model, const auralis_session_params* params,
                                      auralis_session** out);

}  // namespace auralis
