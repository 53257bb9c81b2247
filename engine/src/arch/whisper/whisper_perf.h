// The timing counters of a Whisper run: one {microseconds, count} pair per
// stage of the encoder, the cross pass, the prompt pass and the steps, and
// the number of windows started. Every stage adds the time since its own
// start and counts one; the run zeroes them all when it begins.
#pragma once

#include <ggml.h>

#include <array>
#include <cstdint>

namespace auralis::whisper {

enum class WhisperStage : int32_t {
    enc_build,
    enc_alloc,
    enc_compute,
    enc_tget,
    cross_build,
    cross_alloc,
    cross_compute,
    prompt_build,
    prompt_alloc,
    prompt_compute,
    prompt_tget,
    prompt_cpu,
    step_build,
    step_alloc,
    step_compute,
    step_tget,
    step_cpu,
    prompt_suppress,
    prompt_ts,
    prompt_sample,
    prompt_logprob,
    step_suppress,
    step_ts,
    step_sample,
    step_logprob,
};

inline constexpr size_t kWhisperStages = 25;

struct WhisperTimer {
    int64_t us = 0;
    int32_t count = 0;
};

struct WhisperPerfCounters {
    std::array<WhisperTimer, kWhisperStages> timers{};
    int32_t chunks = 0;

    // Adds the microseconds since `start_us` (ggml's clock) to the stage and
    // counts one occurrence.
    void add(WhisperStage stage, int64_t start_us) {
        WhisperTimer& t = timers[size_t(stage)];
        t.us += ggml_time_us() - start_us;
        ++t.count;
    }
    const WhisperTimer& operator[](WhisperStage stage) const { return timers[size_t(stage)]; }
    void reset() { *this = WhisperPerfCounters{}; }
};

}  // namespace auralis::whisper
