// The load steps every architecture of the attention encoder-decoder family
// takes in the same order: the model named and given its default
// capabilities, the file's capability flags, languages and tokenizer read;
// once the architecture has read and checked its hyper-parameters, the
// decoder's context budget; and at the end the front end, the tensor
// catalogue and the weights placed and transformed.
#pragma once

#include <cstdint>
#include <functional>

#include "auralis.h"
#include "family/encdec/encdec_hparams.h"
#include "family/encdec/encdec_model.h"
#include "runtime/arch_ops.h"
#include "runtime/model_file.h"

namespace auralis {

// What names a model of one architecture.
struct EncDecIdentity {
    const arch_ops* ops;
    const EncDecTraits* traits;
    const char* default_variant;  // when the file names none
};

// The model's record, traits and variant, the default capabilities and no
// languages; then the file's capability flags, language lists and
// tokenizer. The status of the step that failed.
auralis_status begin_encdec_load(EncDecModel& model, const ModelFile& file, const EncDecIdentity& identity);

// The decoder's positions and the cost of each in the cache.
struct DecoderContext {
    int32_t context_tokens;  // positions the decoder holds
    int32_t prompt_tokens;   // of them taken by the prompt
    int64_t hidden;          // decoder width
    int32_t layers;          // decoder layers
};

// An enforced context budget with 512 positions kept for generation; none
// when the encoder frame has no known length.
void set_decoder_context_budget(EncDecModel& model, const EncoderKeys& encoder, const FrontendKeys& frontend,
                                const DecoderContext& decoder);

// Binds the architecture's tensor catalogue from the file's tensor context.
using EncDecWeightBinder = std::function<auralis_status(ggml_context* ctx, EncDecWeights& weights)>;

// The rest of a load once the hyper-parameters are read: the front end's
// settings and tensors, the family geometry, the tensor catalogue through
// `bind`, the front end built and the weights placed and transformed
// (place_and_transform). The status of the step that failed.
auralis_status finish_encdec_load(EncDecModel& model, const ModelFile& file, const FrontendKeys& frontend,
                                  const EncDecHparams& geometry, const EncDecWeightBinder& bind,
                                  const auralis_model_params& params);

}  // namespace auralis
