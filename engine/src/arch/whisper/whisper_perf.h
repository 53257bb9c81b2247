// The timing counters of one Whisper run: sums of microseconds with a count
// per stage, and the number of windows decoded.
#pragma once

#include <array>
#include <cstdint>

namespace auralis::whisper {

struct WhisperTimer {
    int64_t us = 0;
    int32_t count = 0;

    void add(int64_t elapsed_us) {
        us += elapsed_us;
        ++count;
    }
};

// Stages the encoder fills; the decoder's follow from index 3.
enum WhisperTimerIndex : int32_t {
    kTimerEncoderBuild = 0,
    kTimerEncoderAlloc = 1,
    kTimerEncoderCompute = 2,
    kTimerCount = 25,
};

struct WhisperPerfCounters {
    std::array<WhisperTimer, kTimerCount> timers{};
    int32_t n_windows = 0;
};

}  // namespace auralis::whisper
