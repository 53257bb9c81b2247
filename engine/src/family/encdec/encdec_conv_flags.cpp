/*
 * Fills the switches that an encoder graph is built with: the pointwise one follows the backend's
 * name, the two depthwise ones follow the caller, and the rest stay 0.
 */
#include "family/encdec/encdec_conv_flags.h"

#include "blocks/conformer/conv_switches.h"

namespace auralis {

ConformerConvFlags encdec_conv_flags(const char* backend_name, bool direct_depthwise, bool direct_depthwise_subsample) {
    ConformerConvFlags flags;
    flags.direct_pointwise = use_direct_pw_conv(backend_name) ? 1 : 0;
    flags.direct_first_conv = 0;
    flags.direct_depthwise = direct_depthwise ? 1 : 0;
    flags.direct_depthwise_subsample = direct_depthwise_subsample ? 1 : 0;
    flags.causal_subsample = 0;
    flags.masks_after_depthwise = 0;
    flags.f32_pointwise_subsample = 0;
    return flags;
}

}  // namespace auralis
