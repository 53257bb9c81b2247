// The decoder prompt of a MOSS run: the model's prefix tokens, one
// placeholder per audio token with spoken-time markers between them, and the
// suffix tokens (the model's own, or one rebuilt with a hotword line), plus
// the inputs that put the audio embeddings in place of the placeholders.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moss/moss_model.h"
#include "auralis.h"

namespace auralis::moss {

// Appends n placeholders to `block`, recording each one's index in it.
void moss_audio_placeholders(const MossHparams& h, int32_t n, std::vector<int32_t>& block, std::vector<int32_t>& slots);

// The audio block of T_enc audio tokens with its time markers, and the
// placeholders' indices relative to the block's start.
void moss_audio_slots(const MossHparams& h, int32_t T_enc, std::vector<int32_t>& block, std::vector<int32_t>& slots);

// prefix + audio block + (the override when given, else the default
// suffix); audio_positions holds each placeholder's index in the prompt.
void moss_prompt_tokens(const MossHparams& h, int32_t T_enc, std::vector<int32_t>& ids,
                        std::vector<int32_t>& audio_positions, const std::vector<int32_t>* suffix = nullptr);

// The tokens a run keeps free for its output.
inline constexpr int32_t kGenerationReserve = 256;

// 17 after the input-too-long line (led by `op`, naming clip `clip` of a
// batch when it is 0 or more) when a prompt of T tokens leaves a context of
// n_ctx tokens no room for the generation reserve.
auralis_status moss_check_prompt_fits(int32_t T, int32_t n_ctx, const char* op, int32_t clip = -1);

// The same for the prompt without hotwords of a clip of n_samples samples,
// known from the count, so the clip is refused before its front end.
auralis_status moss_check_clip_fits(const MossHparams& h, int32_t n_samples, int32_t n_ctx, const char* op,
                                    int32_t clip = -1);

// The suffix with the run's vocabulary as a hotword line after the
// instruction, in at most `budget` tokens of hotwords; the default suffix
// when there are no terms or none fits. n_kept is the tokens kept.
auralis_status moss_hotword_prompt(const MossModel& model, const auralis_run_params* params, int32_t budget,
                                   std::vector<int32_t>& suffix, int32_t& n_kept);

// What the decoder's first layer reads besides the ids: the audio rows at
// the placeholders (zero elsewhere), and 0 at the placeholders, 1 elsewhere.
struct MossDecoderInputs {
    std::vector<float> audio_dense;  // [hidden, T]
    std::vector<float> keep_mask;    // [T]
};

MossDecoderInputs moss_decoder_inputs(int32_t T, int32_t hidden, const std::vector<int32_t>& audio_positions,
                                      const std::vector<float>& audio_embeddings);

}  // namespace auralis::moss
