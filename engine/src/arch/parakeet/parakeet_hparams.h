// The hyper-parameters of a Parakeet model, read once at load from the
// file's stt.parakeet.* and stt.frontend.* keys into a plain record; later
// stages never read the file's metadata again.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "auralis.h"

namespace auralis {

enum ParakeetHeadKind : int32_t {
    kHeadTdt = 0,
    kHeadRnnt = 1,
    kHeadCtc = 2,
};

enum AttContextStyle : int32_t {
    kAttRegular = 0,
    kAttChunkedLimited = 1,
    kAttChunkedLimitedWithRc = 2,
};

enum ConvNormKind : int32_t {
    kConvBatchNorm = 0,
    kConvLayerNorm = 1,
};

struct ParakeetHparams {
    int32_t head_kind = kHeadTdt;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> context_menu;
    std::vector<int32_t> chunk_left_menu;
    std::vector<int32_t> chunk_size_menu;
    std::vector<int32_t> chunk_right_menu;
    int32_t att_context_style = kAttRegular;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = kConvBatchNorm;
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
    bool length_masking = false;
    bool transformers_masking = false;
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
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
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
