/*
 * Overwrites three capabilities but ORs in the loaded bit, so feature bits already set survive.
 */
#include "runtime/model_defaults.h"

namespace auralis {

void model_caps_defaults(auralis_model* model) {
    model->caps.sample_rate = 16000;
    model->caps.translate = false;
    model->caps.timestamps = AURALIS_TIMESTAMPS_NONE;
    model->features |= kFeatureLoaded;
}

}  // namespace auralis
