// Test helper: the run parameters of a Whisper run with its extension record,
// one greedy attempt per window and a fixed seed, so a run repeats and takes
// one prompt pass per window.
#pragma once

#include <cstdint>

#include "auralis.h"

namespace whisper_run_options {

struct RunOptions {
    auralis_whisper_run_ext ext{};
    auralis_run_params params{};

    explicit RunOptions(int32_t timestamps = AURALIS_TIMESTAMPS_AUTO, const char* language = "en") {
        auralis_whisper_run_ext_init(&ext);
        ext.temperature_increment = 0.0f;
        ext.seed = 5;
        auralis_run_params_init(&params);
        params.timestamps = timestamps;
        params.language = language;
        params.extension = &ext;
    }
    RunOptions(const RunOptions&) = delete;
    RunOptions& operator=(const RunOptions&) = delete;
};

}  // namespace whisper_run_options
