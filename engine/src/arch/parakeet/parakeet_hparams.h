// The hyper-parameters of a Parakeet model, read once at load from the
// file's stt.parakeet.* and stt.frontend.* keys into a plain record; later
// stages never read the file's metadata again. The encoder's geometry is the
// shared FastConformerConfig the record derives from; the front end's
// settings are a MelFrontendConfig.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "auralis.h"
#include "blocks/conformer/fastconformer_config.h"
#include "blocks/frontend/mel_frontend_config.h"

namespace auralis {

enum class ParakeetHeadKind : int32_t {
    tdt = 0,
    rnnt = 1,
    ctc = 2,
};

// What leads every message of the architecture.
inline constexpr const char* kParakeetLogPrefix = "parakeet";

struct ParakeetHparams : FastConformerConfig {
    ParakeetHparams() { arch = kParakeetLogPrefix; }

    ParakeetHeadKind head_kind = ParakeetHeadKind::tdt;
    std::vector<std::pair<int32_t, int32_t>> context_menu;
    std::vector<int32_t> chunk_left_menu;
    std::vector<int32_t> chunk_size_menu;
    std::vector<int32_t> chunk_right_menu;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t predictor_hidden = 0;
    int32_t predictor_layers = 0;
    int32_t predictor_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    bool global_symbol_budget = false;
    bool has_vad_head = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float speech_threshold = 0.5f;
    float min_speech_seconds = 0.1f;
    float min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
    std::string frontend_type;
    float dither = 0.0f;  // checked, not applied: the front end is deterministic
    // The main encoder's front end: the file's stt.frontend.* keys with a
    // symmetric Hann window and constant padding.
    MelFrontendConfig frontend;
    int32_t ctc_classes = 0;  // set while the tensors are bound
    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;
    bool has_speaker_kernels = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// Reads and checks every key. 0, 1 for a null context, or
// AURALIS_STATUS_GGUF_LOAD_ERROR after logging the key or check that failed.
auralis_status parakeet_hparams(const gguf_context* ctx, ParakeetHparams& hp);

// Whether the geometry allows cache-aware streaming.
bool parakeet_streaming_geometry(const ParakeetHparams& hp);

// Milliseconds per encoder frame.
double parakeet_ms_per_frame(const ParakeetHparams& hp);

}  // namespace auralis
