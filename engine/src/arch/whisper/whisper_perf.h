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

// One timer per stage of a run, in report order.
enum WhisperTimerIndex : int32_t {
    kTimerEncoderBuild = 0,
    kTimerEncoderAlloc = 1,
    kTimerEncoderCompute = 2,
    kTimerEncoderRead = 3,  // nothing adds to it
    kTimerCrossBuild = 4,
    kTimerCrossAlloc = 5,
    kTimerCrossCompute = 6,
    kTimerPromptBuild = 7,
    kTimerPromptAlloc = 8,
    kTimerPromptCompute = 9,
    kTimerPromptRead = 10,
    kTimerPromptHost = 11,
    kTimerStepBuild = 12,
    kTimerStepAlloc = 13,
    kTimerStepCompute = 14,
    kTimerStepRead = 15,
    kTimerStepHost = 16,
    // The four parts of a row's host processing, for the first token (17 …
    // 20) and for the steps (21 … 24).
    kTimerPromptSuppress = 17,
    kTimerStepSuppress = 21,
    kTimerCount = 25,
};

// Offsets from kTimerPromptSuppress or kTimerStepSuppress.
enum WhisperHostStage : int32_t { kHostSuppress = 0, kHostTimestamps = 1, kHostChoose = 2, kHostLogprob = 3 };

struct WhisperPerfCounters {
    std::array<WhisperTimer, kTimerCount> timers{};
    int32_t n_windows = 0;
};

}  // namespace auralis::whisper
