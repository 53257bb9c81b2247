// The Parakeet encoder: the shared FastConformer encoder with the two steps
// of this architecture around its blocks (the speaker kernels after the
// subsampling, the language prompt after the last block), and the prompt's
// input.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_weights.h"
#include "auralis.h"
#include "blocks/conformer/fastconformer_encoder.h"

namespace auralis {

struct ParakeetEncoderGraph {
    EncoderGraph encoder;                   // output: enc.prompted when there is a prompt, else enc.final
    ggml_tensor* prompt_one_hot = nullptr;  // "prompt.one_hot.in" [num_prompts, T, B, 1]
    ggml_tensor* enc_prompted = nullptr;    // "enc.prompted"
};

// build_fastconformer_encoder with the speaker kernels and the prompt the
// hyper-parameters ask for.
ParakeetEncoderGraph build_parakeet_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                            int32_t n_frames, int32_t attention_type, const char* backend_name,
                                            int32_t batch, bool padding_masks);

// The prompt index of a language, or -1.
int32_t prompt_id_of(const ParakeetHparams& hp, const char* language);

// Fills the prompt's one-hot input, when the graph has one, with the prompt
// id of `language` on every frame of every clip. 10 for a language outside
// the prompt dictionary, 4 for an id the model has no prompt for; `op` leads
// the message.
auralis_status upload_prompt(const ParakeetEncoderGraph& g, const ParakeetHparams& hp, const char* language,
                             const char* op);

}  // namespace auralis
