/*
 * Resolves environment variables and the backend's name into one plain record of convolution
 * choices, so graph builders can read the flags without querying either source again.
 */
#include "blocks/conformer/conv_switches.h"

#include <cstring>

#include "base/switches.h"

namespace auralis {

bool env_switch(const char* on_variable, const char* off_variable, bool default_value) {
    // The on variable is tested first, so it wins when both are set.
    if (env_flag(on_variable)) return true;
    if (env_flag(off_variable)) return false;
    return default_value;
}

namespace {

bool name_contains(const char* name, const char* part) { return name != nullptr && std::strstr(name, part) != nullptr; }

}  // namespace

bool use_direct_pw_conv(const char* backend_name) {
    return env_switch("AURALIS_CONV_DIRECT_PW", "AURALIS_CONV_NO_DIRECT_PW", !name_contains(backend_name, "Vulkan"));
}

ConformerConvFlags conformer_conv_flags(const char* backend_name, bool causal_subsample, bool masks_after_depthwise,
                                        bool f32_pointwise_subsample) {
    // strstr is case-sensitive, hence the two spellings.
    const bool metal = name_contains(backend_name, "Metal") || name_contains(backend_name, "metal");
    ConformerConvFlags flags;
    flags.direct_pointwise = use_direct_pw_conv(backend_name);
    flags.direct_first_conv = 1;
    flags.direct_depthwise = env_switch("AURALIS_CONV_DIRECT_DW", "AURALIS_CONV_NO_DIRECT_DW", true);
    // The same two variables as the line above, with another default: setting either moves both
    // depthwise flags together, and only with neither set can they differ, as on Metal.
    flags.direct_depthwise_subsample = env_switch("AURALIS_CONV_DIRECT_DW", "AURALIS_CONV_NO_DIRECT_DW", !metal);
    flags.causal_subsample = causal_subsample;
    flags.masks_after_depthwise = masks_after_depthwise;
    flags.f32_pointwise_subsample = f32_pointwise_subsample;
    return flags;
}

}  // namespace auralis
