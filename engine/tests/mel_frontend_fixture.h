// The stt.frontend.* keys of the log-mel front end the tiny audio-LLM
// fixtures share: 400-sample windows (periodic Hann) at a hop of 160 over
// 16 kHz, no dither or pre-emphasis, 0 to 8000 Hz.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cstdint>
#include <string>

#include "fixture/model_spec.h"

namespace mel_frontend_fixture {

inline void add_mel_frontend_keys(fixture::ModelSpec& s, int64_t mels, const std::string& normalize) {
    s.set("stt.frontend.type", std::string("mel"))
        .set("stt.frontend.num_mels", static_cast<uint32_t>(mels))
        .set("stt.frontend.sample_rate", uint32_t{16000})
        .set("stt.frontend.n_fft", uint32_t{400})
        .set("stt.frontend.win_length", uint32_t{400})
        .set("stt.frontend.hop_length", uint32_t{160})
        .set("stt.frontend.window", std::string("hann_periodic"))
        .set("stt.frontend.normalize", normalize)
        .set("stt.frontend.dither", 0.0f)
        .set("stt.frontend.pre_emphasis", 0.0f)
        .set("stt.frontend.f_min", 0.0f)
        .set("stt.frontend.f_max", 8000.0f);
}

}  // namespace mel_frontend_fixture
