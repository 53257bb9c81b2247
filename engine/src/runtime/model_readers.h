// The readers that turn a model file's common keys into the model's
// capabilities and language lists. Speech architectures call both from their
// load hook, read_capability_flags first.
#pragma once

#include "auralis.h"
#include "gguf.h"

struct auralis_model;

namespace auralis {

// stt.capability.translate, .lang_detect and .streaming, in that order: an
// absent key leaves the flag as the loader set it; a key of another type than
// boolean answers AURALIS_STATUS_GGUF_LOAD_ERROR at once, without a message.
auralis_status read_capability_flags(const gguf_context* ctx, auralis_capabilities* caps);

// general.languages, stt.translation.target_languages and
// stt.translation.pairs, in that order: a present list replaces the model's;
// an absent one leaves it; a key that is not an array of strings answers
// AURALIS_STATUS_GGUF_LOAD_ERROR at once, without a message.
auralis_status read_language_lists(const gguf_context* ctx, auralis_model* model);

// Logs "<formatted text>" at error level and returns
// AURALIS_STATUS_GGUF_LOAD_ERROR: the refusal of a value a loader checked.
auralis_status refuse_load(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace auralis
