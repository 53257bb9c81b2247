// The hyper-parameters of a Voxtral file: every stt.voxtral.* and
// stt.frontend.* key with its default and its checks, and the window
// geometry the run derives from them.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>

#include "auralis.h"
#include "blocks/frontend/frontend_keys.h"

namespace auralis::voxtral {

inline constexpr const char* kLogPrefix = "voxtral";
inline constexpr const char* kRunPrefix = "voxtral run";

struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;  // encoder frames per window, after the stride-2 convolution
    std::string enc_activation;
    int32_t proj_downsample_factor = 0;  // encoder frames joined into one audio token
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = false;  // read, not used: the head is always dec.output.weight
    int32_t vocab_size = 0;
    int32_t audio_token_id = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_tokenizer_tokens = 0;
    // The stt.frontend.* settings; of the window, chunk_length in seconds
    // (0: 30), n_samples overriding it, nb_max_frames mel frames.
    FrontendKeys frontend;
};

// Reads and checks every key. 1 for a null context; 4 after the line of the
// first key or check that fails.
auralis_status hparams(const gguf_context* meta, Hparams& out);

// Samples of one encoder window (W).
int64_t window_samples(const Hparams& h);
// Mel frames of one encoder window (Fw).
int64_t window_frames(const Hparams& h);
// Audio tokens one window gives (A); 0 when the geometry has none.
int32_t audio_tokens_per_window(const Hparams& h);

// 4 after a line naming W, Fw and the encoder's frames when a window's
// samples, its mel frames and the encoder's positions disagree.
auralis_status check_window_geometry(const Hparams& h);

// The longest clip the context holds, in ms; 0 when no limit follows.
int64_t max_audio_ms(const Hparams& h);

}  // namespace auralis::voxtral
