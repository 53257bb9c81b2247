// How a Whisper run is accepted before it starts: the extension record it
// takes (WHRN on runs) and the checks of the run parameters against the
// model (the extension's size and fallback temperatures, a transcript
// prefix's timestamps and length, a generic prompt beside the extension's
// own).
#pragma once

#include "auralis.h"
#include "runtime/model.h"
#include "runtime/session.h"

namespace auralis::whisper {

// The size a Whisper run extension must have.
inline constexpr uint64_t kRunExtensionSize = 80;

// True for kind 0 (a run) with the tag WHRN.
bool whisper_accepts_extension(const auralis_model* model, int32_t kind, uint32_t tag);

// 0 lets the run start; 14 or 1 for an extension of a wrong size or tag, 1
// after one line for fallback temperatures without bound, a prefix the run
// cannot take or a generic vocabulary or prompt beside the extension's
// initial_prompt or prompt_tokens.
auralis_status whisper_validate_run(auralis_session* session, const auralis_run_params* params);

}  // namespace auralis::whisper
