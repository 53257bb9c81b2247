// The Moonshine run: encode the clip, precompute every decoder layer's
// cross keys and values, then decode greedily from decoder_start_token_id
// until eos_token_id, the position cap or a repetition. On CPU-like devices
// (and while tensors are dumped) each token rebuilds the full decoder graph
// with exactly the positions written so far; on graphics devices one step
// graph is built per clip and only its inputs change between tokens. Both
// paths share one greedy loop over a step callable.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/moonshine/moonshine_model.h"
#include "auralis.h"

namespace auralis {

// Feeds `token` at position n_past (its key and value enter the cache) and
// stores the most likely next token in `next`.
using MoonshineStep = std::function<auralis_status(int32_t token, int32_t n_past, int32_t& next)>;

// The greedy loop after the first step gave `first` (which sat at position
// 0): the tokens kept (never eos) end in `tokens`. Sets the session's
// truncated flag at the position cap and after a repetition (then also the
// repetition flag), and the aborted flag when the abort callback asks.
// Returns 0 (also when stopped early: stop_status tells), 13 on abort, or a
// failing step's status.
auralis_status moonshine_greedy_decode(auralis_session& session, const MoonshineHparams& hp, int32_t first,
                                       const MoonshineStep& step, std::vector<int32_t>& tokens);

// The decoded tokens as the session's result: raw text, the text without
// one leading space, and one segment holding it (nothing when no token).
void moonshine_store_text(auralis_session& session, const Tokenizer& vocabulary, const std::vector<int32_t>& tokens);

// Runs the encoder over one clip on the session's scheduler and copies its
// frames into enc_out (d_model values each). 21 for a clip too short for one
// frame, 7 or 8 with a line led by `op`, 4 when the graph cannot be built.
// The compute call's time is added to *compute_us when given.
auralis_status moonshine_encode(MoonshineSession& session, const MoonshineModel& model, const float* pcm,
                                int32_t n_samples, const char* op, std::vector<float>& enc_out, int32_t& n_enc,
                                int64_t* compute_us);

// 17 after the input-too-long line (led by `op`, naming clip `clip` of a
// batch when it is 0 or more) when a clip of n_samples samples is longer
// than the model supports (its max_audio_ms): its encoder would attend over
// every frame of it, and its decoder would reach the position cap long
// before its end. Known from the count, so the clip is refused before its
// encoder reads it.
auralis_status moonshine_check_clip_length(const MoonshineModel& model, int32_t n_samples, const char* op,
                                           int32_t clip = -1);

// The run hook.
auralis_status moonshine_run(auralis_session* session, const float* pcm, int32_t n_samples,
                             const auralis_run_params* params);

}  // namespace auralis
