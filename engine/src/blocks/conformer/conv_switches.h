// The switches that choose the conformer convolution implementations.
#pragma once

#include "blocks/conformer/conformer_records.h"

namespace auralis {

// True when `on_variable` is on, else false when `off_variable` is on, else
// `default_value` (on: set, not empty, not starting with '0').
bool env_switch(const char* on_variable, const char* off_variable, bool default_value);

// Whether the conv module's pointwise convolutions are plain matrix products:
// AURALIS_CONV_DIRECT_PW on gives true, else AURALIS_CONV_NO_DIRECT_PW on gives
// false, else true unless the backend name contains "Vulkan" (a null name is
// not Vulkan).
bool use_direct_pw_conv(const char* backend_name);

// The switches an encoder graph on the backend named `backend_name` uses:
// direct pointwise by use_direct_pw_conv, the direct first convolution, the
// direct depthwise convolutions unless AURALIS_CONV_NO_DIRECT_DW (for the
// subsampling also off by default on a "Metal"/"metal" backend, and both on
// with AURALIS_CONV_DIRECT_DW), and the model's three subsampling settings.
ConformerConvFlags conformer_conv_flags(const char* backend_name, bool causal_subsample, bool masks_after_depthwise,
                                        bool f32_pointwise_subsample);

}  // namespace auralis
