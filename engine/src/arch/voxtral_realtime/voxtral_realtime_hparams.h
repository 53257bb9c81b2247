// The hyper-parameters of a Voxtral Realtime model file: the causal audio
// encoder, the projector that stacks encoder frames into audio tokens, the
// language-model decoder, the time conditioning and the front end, each field
// named after its key below "stt.voxtral_realtime." (the front end's below
// "stt.frontend."), read and checked at load.
#pragma once

#include <cstdint>
#include <string>

#include "auralis.h"
#include "blocks/frontend/frontend_keys.h"
#include "gguf.h"

namespace auralis::voxtral_realtime {

inline constexpr const char* kLogPrefix = "voxtral_realtime";
inline constexpr const char* kRunPrefix = "voxtral_realtime run";

// The only input rate the run's padding and segment times are made for.
inline constexpr int32_t kSampleRate = 16000;
// The streaming pad id of a file that does not name one.
inline constexpr int32_t kDefaultPadId = 32;
// Audio tokens of silence before a clip, and the pad tokens of the prompt
// beyond the delay.
inline constexpr int32_t kLeftPadTokens = 32;
// The delay of the offline run, in audio tokens.
inline constexpr int32_t kOfflineDelay = 30;
// Audio tokens of silence after a clip beyond the delay.
inline constexpr int32_t kRightPadExtraTokens = 11;
// The longest encoder the whole-clip graph is given: its dense mask grows
// with the square of the length, the plain attention's scores with the
// heads too. A longer clip is encoded chunk by chunk.
inline constexpr int32_t kMaxEncoderFramesFlash = 16384;
inline constexpr int32_t kMaxEncoderFramesPlain = 4096;

struct EncoderHparams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_position_embeddings = 0;
    int32_t sliding_window = 0;
    float rope_theta = 0.0f;
    float rms_norm_eps = 0.0f;
    std::string hidden_act;
};

struct ProjectorHparams {
    int32_t downsample_factor = 0;  // encoder frames stacked into one audio token
    int32_t input_dim = 0;
    std::string hidden_act;
    int32_t audio_length_per_tok = 0;  // mel frames per audio token
};

struct DecoderHparams {
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t sliding_window = 0;           // the stream's cache rows
    int32_t max_position_embeddings = 0;  // the position cap of a run
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
};

struct TimeHparams {
    int32_t default_num_delay_tokens = 0;
    float embed_theta = 0.0f;
    int32_t embed_dim = 0;
    int32_t ada_hidden = 0;
};

using FrontendHparams = FrontendKeys;

struct Hparams {
    EncoderHparams encoder;
    ProjectorHparams projector;
    DecoderHparams decoder;
    TimeHparams time;
    int32_t streaming_pad_token_id = kDefaultPadId;
    FrontendHparams frontend;
    int32_t bos_id = -1;  // from the tokenizer
    int32_t eos_id = -1;  // from the tokenizer
    int32_t n_tokenizer_tokens = 0;
};

// Reads every key in file order, then checks the values against each other.
// 1 without metadata; 4 after one line naming the key or the check.
auralis_status hparams(const gguf_context* meta, Hparams& out);

// Input samples per audio token: hop x mel frames per token.
int32_t samples_per_token(const Hparams& hp);

// The longest clip an offline run decodes, in samples: its audio tokens and
// the run's padding leave one position within the decoder's position cap
// (and, for an encoder that cannot go chunk by chunk, fit the plain
// whole-clip encoder). 0 when the cap leaves no room.
int64_t max_clip_samples(const Hparams& hp);

// max_clip_samples in milliseconds.
int64_t max_audio_ms(const Hparams& hp);

}  // namespace auralis::voxtral_realtime
