// The Canary-Qwen model (registry entry "canary_qwen"): a FastConformer
// speech encoder whose frames a projection turns into embeddings of a
// Qwen-style causal language model, which writes the transcript after a
// ChatML prompt. This file holds the model and session objects and the load
// and session hooks. A loaded model is read-only and may back several
// sessions; a session serves one run at a time and keeps its caches and
// buffers from run to run.
#pragma once

#include <ggml.h>

#include <memory>
#include <vector>

#include "arch/canary_qwen/canary_qwen_hparams.h"
#include "arch/canary_qwen/canary_qwen_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "blocks/frontend/mel_frontend.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "runtime/arch_ops.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/tensor_store.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

extern const arch_ops canary_qwen_ops;

namespace canary_qwen {

// The token ids of the chat template's four words; -1 until found.
struct ChatTokens {
    int32_t im_start = -1;   // "<|im_start|>"
    int32_t im_end = -1;     // "<|im_end|>"
    int32_t user = -1;       // "user"
    int32_t assistant = -1;  // "assistant"
};

// The sessions' first cache, before a run asks for more.
inline constexpr int32_t kInitialKvPositions = 2048;

struct CanaryQwenModel : auralis_model {
    CanaryQwenModel() = default;
    ~CanaryQwenModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;  // the file's tensor descriptions
    DeviceSelection devices;
    WeightStorage storage;
    TensorStore batch_norm;     // the folded scale and shift of every encoder block
    TensorStore f16_kernels;    // F32 copies of the F16 convolution kernels
    TensorStore bf16_matrices;  // F32 copies of the BF16 matrices, on a CPU primary
    TensorStore gate_up;        // the packed gate+up copies
    std::unique_ptr<MelFrontend> frontend;
    std::vector<int32_t> prefix_ids;  // the prompt before the audio
    std::vector<int32_t> suffix_ids;  // the prompt after the audio
    ChatTokens chat;
};

struct CanaryQwenSession : auralis_session {
    ~CanaryQwenSession() noexcept(false) override;

    LmKvCache kv;
    LmBatchedKv kv_batched;        // the batched runs' cache, kept while the batch keeps its shape
    std::vector<float> mel;        // the last clip's features, band-major
    std::vector<float> pos_table;  // the encoder's relative-position table
    std::vector<float> inv_freq;   // its frequencies
    std::vector<float> audio;      // the last clip's audio embeddings, hidden values per frame
    bool flash_dec = true;         // the decoder's fused attention; the encoder follows the shared encoder's rule
};

// Capability defaults: 16 kHz, no timestamps, no translation, the loaded
// feature bit.
void canary_qwen_set_caps(auralis_model& model);

}  // namespace canary_qwen

auralis_status canary_qwen_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status canary_qwen_init_context(auralis_model* model, const auralis_session_params* params,
                                        auralis_session** out);

}  // namespace auralis
