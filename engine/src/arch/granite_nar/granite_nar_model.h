// The Granite NAR model and session objects, the load hook that turns a
// GGUF file into a GraniteNarModel, and the session hook. A loaded model is
// immutable and may back several sessions; a session serves one run at a
// time and keeps the last clip's host buffers and its scheduler.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/granite_nar/granite_nar_hparams.h"
#include "arch/granite_nar/granite_nar_weights.h"
#include "blocks/frontend/mel_frontend.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {
extern const arch_ops granite_speech_nar_ops;
}

namespace auralis::granite_nar {

// The variant of a file that names none.
inline constexpr const char* kDefaultVariant = "granite-speech-nar";

struct GraniteNarModel : auralis_model {
    GraniteNarModel() = default;
    ~GraniteNarModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    GraniteNarHparams hparams;
    GraniteNarWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    ggml_context* fold_ctx = nullptr;  // the encoder blocks' folded batch norms
    ggml_backend_buffer_t fold_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

struct GraniteNarSession : auralis_session {
    std::vector<float> features;          // T stacked rows of enc_input_dim
    std::vector<float> encoder_out;       // enc.cat_out of the last clip
    std::vector<float> audio_embeddings;  // n_audio rows of prj_llm_dim
    int32_t stacked_frames = 0;
    int32_t n_audio = 0;
    bool flash = true;  // of the text model's attention
};

auralis_status granite_nar_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status granite_nar_init_context(auralis_model* model, const auralis_session_params* params,
                                        auralis_session** out);

// The longest clip whose audio embeddings leave the text model room for
// 256 slots; 0 when the sizes state none.
int64_t granite_nar_max_audio_ms(const GraniteNarHparams& hp);

}  // namespace auralis::granite_nar
