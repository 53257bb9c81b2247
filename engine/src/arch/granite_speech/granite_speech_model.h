// The Granite speech model and session objects, the load hook that turns a
// GGUF file into a GraniteModel, and the session hook. A loaded model is
// read-only and may back several sessions; a session serves one run at a
// time and keeps its features, audio embeddings and scheduler from run to
// run.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech_hparams.h"
#include "arch/granite_speech/granite_speech_weights.h"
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

extern const arch_ops granite_speech_ops;

namespace granite {

// The variant of a file that names none.
inline constexpr const char* kDefaultVariant = "granite-speech";

// The ids of the prompt's special pieces; −1 when the vocabulary lacks one.
struct SpecialTokens {
    int32_t audio = -1;          // "<|audio|>"
    int32_t end_of_text = -1;    // "<|end_of_text|>"
    int32_t pad = -1;            // "<|pad|>"
    int32_t start_of_role = -1;  // "<|start_of_role|>", optional
    int32_t end_of_role = -1;    // "<|end_of_role|>", optional
};

struct GraniteModel : auralis_model {
    GraniteModel() = default;
    ~GraniteModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    GraniteHparams hparams;
    GraniteWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    ggml_context* fold_ctx = nullptr;  // the encoder blocks' folded batch norms
    ggml_backend_buffer_t fold_buffer = nullptr;
    TensorStore gate_up;  // the decoder blocks' packed gate+up copies
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;  // tokenizer.chat_template, "" when absent
    SpecialTokens special;
};

struct GraniteSession : auralis_session {
    ~GraniteSession() noexcept(false) override;

    std::vector<float> features;          // the last clip's stacked frames, frame-major
    std::vector<float> audio_embeddings;  // the last clip's D × n_audio values
    int32_t n_audio = 0;
    bool flash_enc = false;  // the encoder has no fused path; kept for the switches
    bool flash_dec = true;
    LmKvCache kv;            // the one-clip decoder cache, grown when a run needs more
    LmBatchedKv kv_batched;  // the batched run's, kept while the batch keeps its shape
};

// Sample rate 16000, word timestamps, translation, the loaded bit.
void granite_set_caps(GraniteModel& model);

// "<|audio|>", "<|end_of_text|>" and "<|pad|>" are required (4 after a line
// naming the missing one); the two role pieces may be absent.
auralis_status granite_special_tokens(const Tokenizer& vocabulary, SpecialTokens& ids);

// max_audio_ms and the context-limit fields from the decoder's context and
// the projector's windows.
void granite_set_limits(GraniteModel& model);

}  // namespace granite

auralis_status granite_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status granite_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out);

}  // namespace auralis
