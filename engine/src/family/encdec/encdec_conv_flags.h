// The convolution switches of the family's FastConformer encoders.
#pragma once

#include "blocks/conformer/conformer_records.h"

namespace auralis {

// Direct pointwise products by use_direct_pw_conv, the first subsampling
// convolution through im2col, the direct depthwise convolutions of the
// blocks and of the subsampling as given, a plain (not causal, unmasked,
// im2col in the weights' type) subsampling.
ConformerConvFlags encdec_conv_flags(const char* backend_name, bool direct_depthwise, bool direct_depthwise_subsample);

}  // namespace auralis
