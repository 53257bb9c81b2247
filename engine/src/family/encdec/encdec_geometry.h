// The family geometry from an architecture's keys.
#pragma once

#include <cstdint>
#include <string>

#include "family/encdec/encdec_hparams.h"
#include "family/encdec/encdec_records.h"

namespace auralis {

// The decoder's sizes as an architecture's keys give them.
struct DecoderSizes {
    int32_t n_layers;
    int32_t hidden;
    int32_t n_heads;
    int32_t inner;
    int32_t max_seq_len;
};

// The encoder from its keys (encoder_config), the decoder sizes and a ReLU
// feed-forward when `activation` is "relu"; the head's log-softmax, the end
// token and the vocabulary size are the architecture's to set.
EncDecHparams decoder_geometry(const EncoderKeys& encoder, const FrontendKeys& frontend, const char* tag,
                               const DecoderSizes& decoder, const std::string& activation);

}  // namespace auralis
