// The transcription run of the attention encoder-decoder family, given the
// architecture's decoder prompt: log-mel features, the encoder, the cross
// keys and values, the prompt pass, greedy steps (a fresh one-token pass per
// step on CPU-kind primaries, one reusable step graph on GPUs) and one
// segment of text without times. The pieces are public for the batched run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "auralis.h"
#include "family/encdec/encdec_model.h"

namespace auralis {

// Room for the scheduler's graphs.
inline constexpr int32_t kEncDecGraphNodes = 16384;

// The decoder positions a new cache gets for this session: the model's
// dec_max_seq_len (1024 when not positive), lowered to a positive session
// n_ctx.
int32_t effective_context(const EncDecSession& session, const EncDecModel& model);

// A fresh compute context of `bytes` for the next graph (the encoder output
// of an earlier one dies with it); 7 after "<op>: ggml_init for <what>
// failed — out of memory.".
auralis_status fresh_context(EncDecSession& session, size_t bytes, const char* op, const char* what);

// The graph allocated on the session's scheduler over the model's backends.
auralis_status allocate_encdec_graph(EncDecSession& session, const EncDecModel& model, ggml_cgraph* graph,
                                     const char* op);

// The smallest of 1024, 2048, 4096, ... positions that holds `needed`,
// lowered to `cap`.
int32_t step_window(int64_t needed, int32_t cap);

// Whether the primary backend is a graphics device (neither unknown, the CPU
// nor an accelerator), where the decode steps run on one reusable graph.
bool gpu_primary(const EncDecModel& model);

// The generation budget for T_enc encoder frames: twelve tokens a second of
// audio, at least 512, within the cap's room after the prompt, at least 0.
int32_t decode_budget(const EncDecModel& model, int32_t T_enc, int32_t cap, int32_t prompt_tokens);

// Whether the context holds the prompt and `reserve` more positions.
bool context_holds(const EncDecSession& session, const EncDecModel& model, int32_t prompt_tokens, int32_t reserve);

// 1 after "<run_op>: ..." when the context cannot hold the prompt and
// `reserve` more positions.
auralis_status check_context(const EncDecSession& session, const EncDecModel& model, int32_t prompt_tokens,
                             int32_t reserve);

// How the decoded ids become the transcript.
struct TranscriptForm {
    bool keep_special = true;         // else the text leaves out special tokens (with the traits' rule)
    std::vector<int32_t> raw_prefix;  // ids the raw text starts with (a transcript prefix)
};

// The log-mel features of a clip into session.mel, timed as the front end;
// *n_frames receives their frame count.
auralis_status compute_features(EncDecSession& session, const EncDecModel& model, const float* samples,
                                int32_t n_samples, std::vector<float>& mel, int32_t* n_frames, int32_t threads);

// 17 after the input-too-long message when the mel frames of n_samples
// samples subsample to more encoder frames than the model's position table
// (no check when it is 0). Known from the count, so a run refuses the clip
// before its front end. The message names clip `clip` of a batch when it is 0
// or more.
auralis_status check_clip_length(const EncDecModel& model, int32_t n_samples, const char* op, int32_t clip = -1);

// The encoder over session.mel into session.encoder_host ([H, T_enc]).
auralis_status encode_features(EncDecSession& session, const EncDecModel& model, int32_t n_frames, int32_t* T_enc);

// Keeps the session's cache when it was made for T_enc frames and at least
// n_ctx positions (its counters reset), else makes a new single-sequence one.
auralis_status prepare_cache(EncDecSession& session, const EncDecModel& model, int32_t T_enc, int32_t n_ctx,
                             const char* op);

// Stores generated ids as the session's transcript: the raw text (the
// form's prefix and every id), the text (one leading space dropped), one
// segment without times, valid. Nothing for no ids. The decode time runs from
// decode_start_us.
void finish_transcript(EncDecSession& session, const EncDecModel& model, int64_t decode_start_us,
                       const std::vector<int32_t>& ids, const TranscriptForm& form);

// One clip through the whole run with the given prompt ids, which the
// session's context must hold (check_context).
auralis_status encdec_run(EncDecSession& session, const EncDecModel& model, const float* samples, int32_t n_samples,
                          const std::vector<int32_t>& prompt, const TranscriptForm& form);

}  // namespace auralis
