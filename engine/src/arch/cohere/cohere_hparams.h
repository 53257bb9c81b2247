// The hyper-parameters of a Cohere speech model as its file states them
// (stt.cohere.* and stt.frontend.*), their checks, and the geometry the
// encoder-decoder family builds from them.
#pragma once

#include <cstdint>
#include <string>

#include "auralis.h"
#include "family/encdec/encdec_hparams.h"
#include "family/encdec/encdec_records.h"
#include "gguf.h"

namespace auralis::cohere {

inline constexpr const char* kTag = "cohere";

struct CohereHparams {
    EncoderKeys encoder;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_inner_size = 0;
    int32_t dec_max_seq_len = 0;
    std::string activation;  // "relu", "silu" or "swish"
    int32_t decoder_start_token_id = 0;
    bool log_softmax = true;
    bool tied_weights = true;  // read and checked; the head always is the token embedding
    FrontendKeys frontend;
    int32_t vocab_size = 0;  // from the tokenizer
    int32_t bos_id = -1;
    int32_t eos_id = -1;
};

// Reads every key and runs the checks in order; 4 after the first refusal's
// message, 1 without a context.
auralis_status hparams(const gguf_context* ctx, CohereHparams& hp);

// The geometry of the family's graphs.
EncDecHparams geometry(const CohereHparams& hp);

}  // namespace auralis::cohere
