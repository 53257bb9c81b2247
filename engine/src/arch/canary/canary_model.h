// The Canary speech model (registry entry "canary"): a FastConformer
// encoder, an optional projection to the decoder width and a transformer
// decoder with its own head, steered by a prompt of language, task and
// punctuation tokens, built on the encoder-decoder family. This file holds
// the model object and the load, session, validation and run hooks.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary/canary_hparams.h"
#include "family/encdec/encdec_model.h"
#include "runtime/arch_ops.h"

namespace auralis {

extern const arch_ops canary_ops;

struct CanaryModel : EncDecModel {
    canary::CanaryHparams hparams;
};

namespace canary {

extern const EncDecTraits kTraits;

// Binds the tensor catalogue; 4 at the first refusal (logged), 1 without a
// context.
auralis_status weights(ggml_context* ctx, const CanaryHparams& hp, EncDecWeights& w);

// Capabilities and feature bits of a loaded model (before the file's
// capability flags).
void canary_set_caps(CanaryModel& model);

// The run's prompt and the prefix's tokens, with the run's refusals: 10 for
// a language without a token, an unadvertised pair or a prefix language
// without pieces, 1 for a control token in the prefix or a prompt that
// cannot be built.
auralis_status run_prompt(const CanaryModel& model, const auralis_run_params* params, std::vector<int32_t>& prompt,
                          std::vector<int32_t>& prefix);

}  // namespace canary

auralis_status canary_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status canary_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out);
auralis_status canary_validate_run(auralis_session* session, const auralis_run_params* params);
auralis_status canary_run(auralis_session* session, const float* samples, int32_t n_samples,
                          const auralis_run_params* params);
// Several clips at once, one batch result each: decoded together on a
// graphics primary, else one by one.
auralis_status canary_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                                const auralis_run_params* params);

}  // namespace auralis
