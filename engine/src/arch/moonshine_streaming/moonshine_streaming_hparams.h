// The hyper-parameters of a Moonshine Streaming model, read once at load
// from the file's stt.moonshine_streaming.* and stt.frontend.* keys and
// checked, and the frame arithmetic of its embedder: fl raw 16 kHz samples
// make a frame, and two stride-2 convolutions turn four frames into one
// encoder frame.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"

namespace auralis {

// What leads every message of the architecture at load.
inline constexpr const char* kMoonshineStreamingLogPrefix = "moonshine_streaming";

struct MoonshineStreamingHparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;  // E
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // read and otherwise unused
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;                 // read and otherwise unused
    int32_t frame_len = 0;                 // fl, samples per frame
    std::vector<int32_t> sliding_windows;  // left and right window of each encoder layer
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;  // D
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;  // read and otherwise unused
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    int32_t dec_max_position_embeddings = 0;  // L: positions of the decoder and of the adapter's table
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
    bool streaming = true;

    int32_t left_window(int32_t layer) const { return sliding_windows[size_t(2 * layer)]; }
    int32_t right_window(int32_t layer) const { return sliding_windows[size_t(2 * layer + 1)]; }
};

// Reads every key and runs the checks; 1 without a context, 4 after one
// error line naming what is wrong.
auralis_status moonshine_streaming_hparams(const gguf_context* meta, MoonshineStreamingHparams& hp);

// Encoder frames of n samples (a multiple of fl): ceil(ceil(n / fl / 2) / 2),
// 0 for no whole frame.
int32_t moonshine_streaming_encoder_frames(const MoonshineStreamingHparams& hp, int64_t n_samples);

// Earlier (left) and later (right) encoder frames one frame depends on
// through the sliding windows of all layers.
int32_t moonshine_streaming_left_context(const MoonshineStreamingHparams& hp);
int32_t moonshine_streaming_right_context(const MoonshineStreamingHparams& hp);

// The longest clip in one piece: L encoder frames of 4 fl samples, at most
// 250 ms a position.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHparams& hp);

}  // namespace auralis
