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
    ggml_tensor* keep_in = nullptr;         // "mt_keep.in" I32 [K]: the subsampled frames encoded
    ggml_tensor* spk_mask_in = nullptr;     // "spk_mask.in" [1, T]: the target speaker's activity
    ggml_tensor* bg_mask_in = nullptr;      // "bg_mask.in" [1, T]: the other speakers' activity
};

// A single clip encoded for one speaker: the speaker kernels read the two
// masks, and with keep > 0 only that many subsampled frames (picked by
// mt_keep.in) go on to the blocks.
struct SpeakerGate {
    int32_t keep = 0;
};

// build_fastconformer_encoder with the speaker kernels and the prompt the
// hyper-parameters ask for; `window` for one window of a buffered stream,
// `gate` for a clip of one speaker (ignored for a batch).
ParakeetEncoderGraph build_parakeet_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                            int32_t n_frames, int32_t attention_type, const char* backend_name,
                                            int32_t batch, bool padding_masks, const EncoderWindow* window = nullptr,
                                            const SpeakerGate* gate = nullptr);

// The two steps of this architecture around the blocks, for the encoders
// that wire their own blocks. The speaker kernels of layer 0 on x [d, T]
// (x unchanged when the model has none): with a speaker mask [1, T] the
// foreground kernel reads x times the mask, and the background kernel x
// times the background mask (skipped without one); without a speaker mask
// the kernel reads x and the background kernel an all-zero input. The
// prompt on the final frames, declaring g.prompt_one_hot and setting
// g.enc_prompted (null after logging when the input cannot be made).
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, const ParakeetWeights& w, ggml_tensor* x, ggml_tensor* spk_mask,
                                    ggml_tensor* bg_mask);
ggml_tensor* apply_prompt(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, ggml_tensor* x,
                          const char* op, ParakeetEncoderGraph& g);

// The prompt index of a language, or -1.
int32_t prompt_id_of(const ParakeetHparams& hp, const char* language);

// Fills the prompt's one-hot input, when the graph has one, with the prompt
// id of `language` on every frame of every clip. 10 for a language outside
// the prompt dictionary, 4 for an id the model has no prompt for; `op` leads
// the message.
auralis_status upload_prompt(const ParakeetEncoderGraph& g, const ParakeetHparams& hp, const char* language,
                             const char* op);

}  // namespace auralis
