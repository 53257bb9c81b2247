// The transcription of one whole recording: the run hook, the offline run
// behind it (padding, features, the encoder over the whole clip at once or
// chunk by chunk, the time conditioning for the offline delay, the prefill
// of the pad prompt, then greedy or speculative decoding to end-of-stream or
// the end of the audio) and the small pieces it is made of.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "auralis.h"

namespace auralis {

auralis_status voxtral_realtime_run(auralis_session* session, const float* samples, int32_t n_samples,
                                    const auralis_run_params* params);

// The offline run with `delay` and K drafts per pass (0: greedy); `dump`
// adds the teacher-forced pass of the debug dumps. Leaves the text in
// `text` and the raw text, timings and buffers in the session.
auralis_status voxtral_realtime_run_offline(voxtral_realtime::Session& session, const voxtral_realtime::Model& model,
                                            const float* samples, int32_t n_samples, int32_t delay, bool dump,
                                            int32_t K, std::string& text);

namespace voxtral_realtime {

inline constexpr int32_t kMaxDraftTokens = 8;

// 17 from a clip's sample count alone, before a front end reads it, after a
// line led by `op` naming clip `clip` (see refused_input): its features past
// a whole-clip encoder this model cannot replace by the chunked one, or its
// audio tokens past the decoder's position cap at `delay`.
auralis_status check_clip_length(const Session& session, const Model& model, int32_t n_samples, int32_t delay,
                                 const char* op, int32_t clip);

// K of the run parameters: 1 without them, with a record shorter than the
// field or a negative field; 0 for 0; else the field, at most 8.
int32_t draft_count(const auralis_run_params* params);

// kLeftPadTokens tokens of silence, the samples, silence up to the next
// token boundary, then delay + kRightPadExtraTokens tokens of silence.
std::vector<float> padded_signal(const float* samples, int32_t n_samples, int32_t samples_per_token, int32_t delay);

// bos, then kLeftPadTokens + delay pad ids.
std::vector<int32_t> pad_prompt(const Model& model, int32_t delay);

// The decoder cache rows a clip needs `need` of: 2048 doubled until it holds them.
int32_t decoder_cache_rows(int32_t need);

// The text of the ids without control tokens, the pad and end-of-stream
// ids, and surrounding white space.
std::string tokens_to_text(const Model& model, const std::vector<int32_t>& ids);

}  // namespace voxtral_realtime

}  // namespace auralis
