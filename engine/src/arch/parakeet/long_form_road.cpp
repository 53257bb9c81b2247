/*
 * Compares a clip's length with the model's longest segment and supplies the refusal for clips
 * beyond it.
 */
#include "arch/parakeet/long_form_road.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace auralis {

bool needs_longform(const ParakeetHparams& hp, int64_t n_samples) {
    if (!hp.has_vad_head) return false;
    char text[32];
    // Going through text turns a float such as 0.1f into exactly 0.1. At 16000 Hz and 30 s, 480000
    // samples still pass and 480001 do not.
    std::snprintf(text, sizeof(text), "%g", double(hp.max_segment_seconds));
    return n_samples > std::llround(double(hp.frontend.sample_rate) * std::strtod(text, nullptr));
}

auralis_status refuse_long_form(const ParakeetHparams& hp, const char* op) {
    engine_log(kLogError,
               "%s: clips longer than %g s take the long-form road, which this build does not have; "
               "split the audio into shorter clips",
               op, double(hp.max_segment_seconds));
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

}  // namespace auralis
