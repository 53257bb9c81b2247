// The Whisper model and session objects. A model comes from a GGUF file
// (whisper_load) or from a legacy file (whisper_bin.h); both end in the same
// record, built by the same front-end builder, weight catalog and capability
// setter. A loaded model is immutable and may back several sessions; a
// session serves one run at a time and keeps its working buffers from run
// to run.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/whisper_hparams.h"
#include "arch/whisper/whisper_kv_cache.h"
#include "arch/whisper/whisper_perf.h"
#include "arch/whisper/whisper_weights.h"
#include "blocks/frontend/mel_frontend.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

extern const arch_ops whisper_ops;

namespace whisper {

// The four low feature bits every Whisper loader sets (nothing reads them),
// with the prompt features the run honours.
inline constexpr uint64_t kWhisperFeatures =
    0xF | AURALIS_FEATURE_VOCABULARY | AURALIS_FEATURE_CONTEXT_PROMPT | AURALIS_FEATURE_TRANSCRIPT_PREFIX;

struct WhisperModel : auralis_model {
    WhisperModel() = default;
    ~WhisperModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    WhisperHparams hparams;
    WhisperWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage weight_storage;
    // The model's language codes in file order, empty entries dropped, and
    // the id of each one's "<|code|>" token when language detection is on.
    std::vector<std::string> language_names;
    std::vector<int32_t> language_token_ids;
    std::unique_ptr<MelFrontend> frontend;
};

struct WhisperSession : auralis_session {
    ~WhisperSession() noexcept(false) override;
    void on_run_end() override;

    uint64_t compute_ctx_bytes = 0;  // capacity of the current compute context; 0 without one
    // The encoder states of the current window, [enc_out_width, enc_out_len],
    // in a context and buffer of their own that outlive the compute context.
    ggml_tensor* enc_out = nullptr;
    ggml_context* enc_out_ctx = nullptr;
    ggml_backend_buffer_t enc_out_buffer = nullptr;
    int32_t enc_out_width = 0;
    int32_t enc_out_len = 0;
    std::vector<float> enc_out_host;
    std::vector<float> mel;  // frame-major: band m of frame f at f * n_mels + m
    WhisperKvCache kv;
    bool enc_flash = true;
    bool dec_flash = true;
    WhisperPerfCounters perf;
    std::vector<double> sample_scratch;  // the sampler's weights, grown to the vocabulary

    // For tests only: the CPU decodes through the fixed step graph, as a
    // graphics device does.
    bool fixed_steps_on_cpu = false;
    // For tests only: rewrites each logit row an attempt reads, at the
    // attempt's temperature: the no-speech row as -1, the first token's as
    // 0, step k's as k.
    void (*row_script)(void* user, float temperature, int32_t row, std::vector<float>& logits) = nullptr;
    void* row_script_user = nullptr;
    // For tests only: the same for each clip's row in a batched run, told
    // the clip.
    void (*batch_row_script)(void* user, int32_t clip, float temperature, int32_t row,
                             std::vector<float>& logits) = nullptr;
};

// The load hook of the GGUF file.
auralis_status whisper_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status whisper_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out);

// The window a run cuts the clip into: fe_nb_max_frames mel frames (3000
// when not set) and fe_n_samples samples (when not set, the samples those
// frames hop over: 480000 for Whisper's 3000 frames of 160).
int32_t whisper_window_samples(const WhisperHparams& hp);
int32_t whisper_window_frames(const WhisperHparams& hp);

// Whether the encoder takes a window: an even frame count, at most twice
// its positions. Both loaders refuse a file where it does not, since every
// run of it would fail.
bool whisper_window_fits(const WhisperHparams& hp);

// Builds the model's front end from the hyper-parameters, taking over both
// vectors (left empty); an empty vector lets the front end compute that
// table. A setting the front end cannot be built from is refused with
// AURALIS_STATUS_GGUF_LOAD_ERROR after one line.
auralis_status whisper_frontend(const WhisperHparams& hp, std::vector<float>& filterbank, std::vector<float>& window,
                                std::unique_ptr<MelFrontend>& out);

// The fixed capabilities (16 kHz, segment timestamps, language detection
// and translation offered) and the feature bits.
void whisper_set_capabilities(WhisperModel& model);

// The model's record, variant default and cleared backend name, as both
// loaders start.
void whisper_model_defaults(WhisperModel& model, const std::string& variant);

}  // namespace whisper
}  // namespace auralis
