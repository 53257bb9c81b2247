/*
 * Builds the list of temperatures for a window's attempts and refuses settings that would make it
 * endless or too long. Both public functions use temperature_list, but with different caps: the
 * check asks for one entry more than a run may use, so that a list that is too long shows itself.
 */
#include "arch/whisper/whisper_temperatures.h"

#include <cmath>

#include "base/log.h"

namespace auralis::whisper {

namespace {

// The slack above 1.0 lets a sum of repeated float additions that lands slightly over it still
// count.
constexpr float kLastTemperature = 1.0001f;

// The list, cut after `most` entries.
std::vector<float> temperature_list(const auralis_whisper_run_ext& ext, size_t most) {
    std::vector<float> list{ext.temperature};
    if (!(ext.temperature_increment > 0.0f)) return list;
    // The size cap also ends the loop when the increment is too small to change t in 32-bit
    // floats.
    for (float t = ext.temperature + ext.temperature_increment; t <= kLastTemperature && list.size() < most;
         t += ext.temperature_increment) {
        list.push_back(t);
    }
    return list;
}

}  // namespace

std::vector<float> fallback_temperatures(const auralis_whisper_run_ext& ext) {
    return temperature_list(ext, kMostFallbackSteps + 1);
}

auralis_status check_fallback_temperatures(const auralis_whisper_run_ext& ext) {
    if (!std::isfinite(ext.temperature)) {
        engine_log(kLogError,
                   "whisper run: temperature %g is not a finite number; set auralis_whisper_run_ext.temperature to "
                   "one from 0.0 to 1.0",
                   double(ext.temperature));
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (!std::isfinite(ext.temperature_increment)) {
        engine_log(kLogError,
                   "whisper run: temperature_increment %g is not a finite number; set "
                   "auralis_whisper_run_ext.temperature_increment to 0.2, or to 0 for one attempt per window",
                   double(ext.temperature_increment));
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // 100 steps make 101 entries, so a list cut at 102 means too many: 0.0 by 0.005 would need 200
    // steps and is refused.
    if (temperature_list(ext, kMostFallbackSteps + 2).size() > kMostFallbackSteps + 1) {
        engine_log(kLogError,
                   "whisper run: temperature_increment %g takes more than %zu steps from temperature %g to 1.0; "
                   "raise auralis_whisper_run_ext.temperature_increment or auralis_whisper_run_ext.temperature",
                   double(ext.temperature_increment), kMostFallbackSteps, double(ext.temperature));
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
