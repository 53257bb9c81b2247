// The MOSS model and session objects, the load hook that turns a GGUF file
// into a MossModel, and the session hook. A loaded model is read-only and
// may back several sessions; a session serves one run at a time and keeps
// its key-value cache and host buffers from run to run.
#pragma once

#include <ggml.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/moss/moss_hparams.h"
#include "arch/moss/moss_weights.h"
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

extern const arch_ops moss_ops;

namespace moss {

// The sessions' first cache, before a run asks for more.
inline constexpr int32_t kInitialKvPositions = 2048;

struct MossModel : auralis_model {
    MossModel() = default;
    ~MossModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    MossHparams hparams;
    MossWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    TensorStore gate_up;  // the packed gate+up copies
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;  // kept as the file has it; prompts come from the token arrays
};

struct MossSession : auralis_session {
    ~MossSession() noexcept(false) override;

    LmKvCache kv;
    LmBatchedKv kv_batched;  // the batched runs' cache, kept while the batch keeps its shape
    bool flash_enc = true;   // the encoder's attention
    bool flash_dec = true;   // the decoder's attention
    std::vector<float> mel;
    std::vector<float> audio_embeddings;  // T_enc rows of dec_hidden values
};

// The capability defaults and feature bits, before the file's flags.
void moss_set_caps(MossModel& model);

// Whether the instruction, encoded between its head and tail tokens, gives
// the default suffix: only then can a run rebuild the suffix with hotwords.
bool moss_vocabulary_check(const MossModel& model);

// The decoder's context: the session's n_ctx when it is below the model's
// positions, else the model's positions.
int32_t moss_context_size(const MossSession& session, const MossModel& model);

}  // namespace moss

auralis_status moss_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status moss_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out);

}  // namespace auralis
