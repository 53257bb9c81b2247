// The hyper-parameters of a Canary-Qwen model file (stt.canary_qwen.* and
// stt.frontend.*): the FastConformer encoder, the perception projection
// with its audio placeholder token, the Qwen-style decoder and the log-mel
// front end; their checks; and what the load derives from them.
#pragma once

#include <cstdint>
#include <string>

#include "auralis.h"
#include "blocks/causal_lm/lm_records.h"
#include "blocks/conformer/fastconformer_config.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "family/encdec/encdec_hparams.h"
#include "gguf.h"
#include "runtime/model.h"

namespace auralis::canary_qwen {

inline constexpr const char* kTag = "canary_qwen";

// Tokens every context keeps for the prompt around the audio and for the
// output.
inline constexpr int32_t kPromptReserve = 32;
inline constexpr int32_t kGenerationReserve = 256;

struct DecoderKeys {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t intermediate = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    bool tie_word_embeddings = true;  // read; the head always reuses dec.token_embd.weight
};

struct Hparams {
    EncoderKeys encoder;  // pos_emb_max_len is read and not used further
    int32_t output_dim = 0;
    int32_t audio_locator_id = -1;
    DecoderKeys decoder;
    int32_t n_tokens = 0;
    int32_t bos_id = -1;  // not used further
    int32_t eos_id = -1;
    FrontendKeys frontend;  // type, window and dither are not read: the window is a symmetric Hann
};

// Reads every key and runs the checks in order; 4 after the first refusal's
// line, 1 without a context.
auralis_status hparams(const gguf_context* ctx, Hparams& hp);

// The encoder geometry the shared FastConformer binders and graph take.
FastConformerConfig encoder_config(const Hparams& hp);

// The decoder geometry the shared causal-LM blocks take.
LmHparams lm_hparams(const Hparams& hp);

// The front end's settings: the file's, with a symmetric Hann window.
MelFrontendConfig frontend_config(const Hparams& hp);

// The audio a whole context holds besides its two reserves, in ms; 0 when
// the file does not say.
int64_t max_audio_ms(const Hparams& hp);

// The context-limit fields of the model; left absent when the file does
// not give them.
void fill_context_budget(const Hparams& hp, ContextBudget& budget);

}  // namespace auralis::canary_qwen
