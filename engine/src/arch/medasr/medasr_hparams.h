// The hyper-parameters of a MedASR model, read once at load from the file's
// stt.medasr.* and stt.frontend.* keys and checked before any tensor is
// bound or any buffer sized from them, and the encoder's lengths and times
// that follow from them.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>

#include "auralis.h"

namespace auralis::medasr {

// What leads every load message of the architecture.
inline constexpr const char* kMedAsrLogPrefix = "medasr";

struct MedAsrHparams {
    // Encoder.
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;     // head width = hidden / n_heads
    int32_t n_kv_heads = 0;  // kept; every head has its own keys and values
    int32_t head_dim = 0;    // kept; the head width follows from hidden and n_heads
    int32_t intermediate = 0;
    std::string hidden_act;  // kept; the feed-forwards always use SiLU
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 0.0f;  // the path around the convolution module
    float conv_residual_w1 = 0.0f;  // the convolution module's output
    float ff_residual_w0 = 0.0f;    // the path around each feed-forward
    float ff_residual_w1 = 0.0f;    // each feed-forward's output
    float layer_norm_eps = 1e-6f;
    int32_t max_pos_emb = 0;            // rotary range in encoder frames
    float batch_norm_momentum = 0.01f;  // kept; the batch norms are folded at load
    float rope_theta = 10000.0f;
    std::string rope_type;  // "default" only
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;  // 2 only
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;  // 2 only
    // CTC head.
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    // Front end.
    std::string fe_type;  // kept
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;     // kept; the file's window tensor is used
    std::string normalize;  // kept; the features are not normalised
    std::string pad_mode;   // kept; frames start at the first sample
    std::string mel_norm;   // kept; the file's filterbank is used
    float log_clamp_min = 1e-5f;
    float mel_lower_hz = 125.0f;
    float mel_upper_hz = 7500.0f;
};

// Reads the encoder keys in order, checks them, then reads the CTC and
// front-end keys; the first failure logs one line and returns
// AURALIS_STATUS_GGUF_LOAD_ERROR.
auralis_status medasr_hparams(const gguf_context* ctx, MedAsrHparams& hp);

// Lengths and times of checked hyper-parameters.

// Milliseconds per encoder frame: hop_length · s · 1000 / sample_rate in
// integers, s = sub_stride ^ sub_n_layers (4 when either is not positive);
// 0 when hop_length or sample_rate is not positive.
int64_t medasr_ms_per_frame(const MedAsrHparams& hp);

// The longest audio inside the rotary range: milliseconds per frame times
// max_pos_emb, or 0 (no limit stated) when either is below 1.
int64_t medasr_max_audio_ms(const MedAsrHparams& hp);

// Frames after one valid subsampling convolution: 0 when n < sub_kernel,
// else (n - sub_kernel) / sub_stride + 1.
int32_t medasr_subsampled_frames(const MedAsrHparams& hp, int32_t n);

// Encoder frames of `mel_frames` mel frames (two subsampling convolutions).
int32_t medasr_encoder_frames(const MedAsrHparams& hp, int32_t mel_frames);

// The fewest mel frames that give one encoder frame.
int32_t medasr_min_mel_frames(const MedAsrHparams& hp);

}  // namespace auralis::medasr
