// The architecture-independent path of every run: the engine's own copy of
// the run parameters, the refusals no architecture may receive, the warnings
// about controls a model cannot honour, the architecture's own check, the
// reset of the previous result, and the dispatch to the run hook.
#pragma once

#include <cstdint>

#include "auralis.h"

struct auralis_model;
struct auralis_session;

namespace auralis {

// The body of auralis_run. Sets *started once the run has begun, from which
// point the caller must call end_run on the session.
auralis_status run_core(auralis_session* session, const float* pcm, int32_t n_samples, const auralis_run_params* params,
                        bool* started);

// The batched run of the architecture record (no public entry point calls
// it): the refusals and the parameter copy of a run, then the run_batch hook
// with the full record, which leaves one batch result per clip. A batch on
// an open stream gives 1, a record without the hook 2. The previous batch
// results are dropped and the run is ended (end_run) once the hook ran.
auralis_status run_batch_core(auralis_session* session, const float* const* clips, const int32_t* counts,
                              int32_t n_clips, const auralis_run_params* params);

// The engine's own copy of the caller's run parameters with defaults for
// what an older caller's record lacks; 14 for a record below the minimum.
auralis_status copy_checked_run_params(const auralis_run_params* params, auralis_run_params* copy);

// What every run and stream asks of the session's model before the hook:
// the extension's head and tag, the run parameters (validate_run_params),
// the warnings and drops of controls the model lacks, and the
// architecture's own validate_run.
auralis_status check_run_request(auralis_session* session, auralis_run_params* copy);

// An extension record's common head: 14 below 16 bytes, 1 for a tag the
// model's architecture does not accept for this kind.
auralis_status check_extension_head(const auralis_model* model, int32_t kind, const void* extension);

// Enumerations, timestamp granularity, languages, vocabulary shape and the
// instruct and prefix rules, against the session's model.
auralis_status validate_run_params(const auralis_session* session, const auralis_run_params* copy);

// Warns about pnc, itn and diarize requests the model has no control for;
// the copy keeps the values.
void warn_unsupported_controls(const auralis_model* model, const auralis_run_params* copy);

// Drops vocabulary and context prompt the model cannot take (with a warning),
// turns empty prompt and prefix into null, then checks the caller's texts.
auralis_status apply_vocabulary_and_prompt(const auralis_model* model, auralis_run_params* copy);

// Refuses control tokens of the model's tokenizer written out in the
// vocabulary, the prompt or the prefix.
auralis_status check_prompt_texts(const auralis_model* model, const auralis_run_params* copy);

// Whether the model's translation pairs allow source > target (an empty pair
// list allows every pair).
bool check_language_pair(const auralis_model* model, const char* source, const char* target);

// The architecture's answer whether it understands an extension record of
// this kind and tag; false without a model, record or hook.
bool arch_accepts_extension(const auralis_model* model, int32_t kind, uint32_t tag);

// For an architecture's own extension: 0 for null (no extension), 14 when
// struct_size is below 16, 1 for another tag, 14 below `required_size`.
auralis_status check_struct_ext(const void* extension, uint32_t tag, uint64_t required_size);

}  // namespace auralis
