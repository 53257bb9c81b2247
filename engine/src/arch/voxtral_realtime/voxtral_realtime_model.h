// The Voxtral Realtime model and session objects, the load hook that turns a
// GGUF file into a Model and the session hook. A loaded model is read-only
// and may back several sessions; a session serves one run at a time and
// keeps its key-value cache, features, audio embeddings and time
// conditioning from run to run.
#pragma once

#include <ggml.h>

#include <memory>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_hparams.h"
#include "arch/voxtral_realtime/voxtral_realtime_stream_state.h"
#include "arch/voxtral_realtime/voxtral_realtime_weights.h"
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

extern const arch_ops voxtral_realtime_ops;

namespace voxtral_realtime {

// The sessions' first cache, before a run asks for more.
inline constexpr int32_t kInitialKvPositions = 2048;

struct Model : auralis_model {
    Model() = default;
    ~Model() noexcept(false) override;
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
    int32_t pad_id = kDefaultPadId;
    int32_t eos_id = -1;
    int32_t left_pad_tokens = kLeftPadTokens;
};

// The feed-forward norm weights of every decoder layer rescaled for one
// delay: `scale_all` F32 [hidden, layers] on the primary backend, row j
// standing in for layer j's norm_ffn weight.
struct TimeConditioning {
    TensorStore store;
    ggml_tensor* scale_all = nullptr;
    int32_t delay = -1;  // the delay of scale_all; -1 when there is none
};

struct Session : auralis_session {
    ~Session() noexcept(false) override;

    LmKvCache kv;
    std::vector<float> mel;         // the last clip's features, band-major
    std::vector<float> audio_rows;  // the last clip's audio embeddings, hidden values per token
    TimeConditioning ada;
    bool flash_enc = true;
    bool flash_dec = true;
    StreamState stream;
    LmBatchedKv batch_kv;  // the batched run's cache and the shape it was made for
};

// The capability defaults: 16 kHz, no timestamps, no translation, a
// realtime streaming model, no languages.
void set_caps(Model& model);

}  // namespace voxtral_realtime

auralis_status voxtral_realtime_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status voxtral_realtime_init_context(auralis_model* model, const auralis_session_params* params,
                                             auralis_session** out);

}  // namespace auralis
