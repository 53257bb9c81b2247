// The Parakeet model and session objects, the load hook that turns a GGUF
// file into a ParakeetModel, and the session hook. A loaded model is
// immutable and may back several sessions; a session serves one run at a
// time and keeps its working buffers from run to run.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <memory>
#include <vector>

#include "arch/parakeet/greedy_loops.h"
#include "arch/parakeet/parakeet_decoder.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_stream_state.h"
#include "arch/parakeet/parakeet_weights.h"
#include "blocks/frontend/mel_frontend.h"
#include "blocks/sortformer/sortformer_net.h"
#include "blocks/sortformer/sortformer_stream_state.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

extern const arch_ops parakeet_ops;

struct ParakeetModel : auralis_model {
    ParakeetModel() = default;
    ~ParakeetModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    ParakeetHparams hparams;
    ParakeetWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
    ggml_context* fold_ctx = nullptr;  // folded batch-norm scale and shift per block
    ggml_backend_buffer_t fold_buffer = nullptr;
    ggml_context* promotion_ctx = nullptr;  // F32 copies of F16 pointwise weights
    ggml_backend_buffer_t promotion_buffer = nullptr;
    ggml_context* repack_ctx = nullptr;  // encoder matrices in the processor's tiled layouts
    ggml_backend_buffer_t repack_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
    ParakeetDecoder decoder;
    // The embedded diarizer (stt.parakeet.diarizer.embedded), its folded
    // batch norms and its own front end; all null without one.
    std::unique_ptr<SortformerNet> diarizer;
    ggml_context* diarizer_fold_ctx = nullptr;
    ggml_backend_buffer_t diarizer_fold_buffer = nullptr;
    std::unique_ptr<MelFrontend> diarizer_frontend;

    bool embeds_diarizer() const { return diarizer != nullptr && diarizer_frontend != nullptr; }
};

struct ParakeetSession : auralis_session {
    ParakeetSession() = default;
    ParakeetSession(const ParakeetSession&) = delete;
    ParakeetSession& operator=(const ParakeetSession&) = delete;
    ~ParakeetSession() noexcept(false) override;
    void on_run_end() override;

    ggml_tensor* last_encoder_output = nullptr;
    std::vector<float> mel;        // n_mels rows of n_frames values
    std::vector<float> pos_table;  // d_model values per relative position
    std::vector<float> inv_freq;
    std::vector<float> encoder_output;      // T rows of D values
    std::vector<DecodedToken> decoded;      // the last utterance's tokens, or the running hypothesis of a stream
    SortformerStreamState diarizer_stream;  // the multitalker run's diarization
    ParakeetStreamState stream;
};

auralis_status parakeet_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status parakeet_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out);

}  // namespace auralis
