// The Cohere speech model (registry entry "cohere_asr"): a FastConformer
// encoder, a projection to the decoder width and a transformer decoder whose
// head is its token embedding, built on the encoder-decoder family. This
// file holds the model object, its load and session hooks, and the run hook.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/cohere/cohere_hparams.h"
#include "family/encdec/encdec_model.h"
#include "runtime/arch_ops.h"

namespace auralis {

extern const arch_ops cohere_asr_ops;

struct CohereModel : EncDecModel {
    cohere::CohereHparams hparams;
};

namespace cohere {

extern const EncDecTraits kTraits;

// Binds the tensor catalogue of the hyper-parameters into model.weights; 4
// at the first refusal (logged), 1 without a context.
auralis_status weights(ggml_context* ctx, const CohereHparams& hp, EncDecWeights& w);

// The ten decoder prompt pieces for a language code ("en" when null or
// empty), as token ids; 1 after "cohere run: unknown prompt token ..." when
// the vocabulary lacks one.
auralis_status prompt_ids(const Tokenizer& vocabulary, const char* language, std::vector<int32_t>& ids);

}  // namespace cohere

auralis_status cohere_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status cohere_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out);
auralis_status cohere_run(auralis_session* session, const float* samples, int32_t n_samples,
                          const auralis_run_params* params);
// Several clips at once, one batch result each: decoded together on a
// graphics primary, else one by one.
auralis_status cohere_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                                const auralis_run_params* params);

}  // namespace auralis
