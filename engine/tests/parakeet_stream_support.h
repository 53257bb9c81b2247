// Shared pieces of the Parakeet stream tests: the model that streams exactly
// (cache-aware, causal, frame-local features), a clip, and a stream driver
// that feeds a clip in pieces and keeps every chunk's encoder frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"
#include "parakeet_fixture.h"
#include "runtime/stream_path.h"

namespace parakeet_stream_support {

// RNN-T, chunked_limited with contexts (8, 3) and the menu (8, 3), (8, 1),
// (8, 0); first chunks of 1 + 8 * 3 mel frames, so every chunk covers whole
// attention chunks and the cache a whole number of them.
inline parakeet_fixture::ParakeetFile equivalence_model() {
    parakeet_fixture::Options o;
    o.head = parakeet_fixture::Head::kRnnt;
    return parakeet_fixture::with_cache_aware(parakeet_fixture::make_parakeet_file(o), {{8, 3}, {8, 1}, {8, 0}}, 1,
                                              o.kernel);
}

// Two seconds of two gliding tones with a little deterministic noise.
inline std::vector<float> clip(double seconds = 2.0) {
    std::vector<float> pcm(size_t(seconds * 16000));
    uint32_t state = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / 16000.0;
        state = state * 1664525u + 1013904223u;
        const double noise = (double(state >> 8) / double(1u << 24) - 0.5) * 0.02;
        pcm[i] = float(0.3 * std::sin(2 * M_PI * (300 + 200 * t) * t) + 0.2 * std::sin(2 * M_PI * 1250 * t) + noise);
    }
    return pcm;
}

struct Loaded {
    auralis_model* model = nullptr;
    auralis_session* session = nullptr;
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded() {
        auralis_session_free(session);
        auralis_model_free(model);
    }
    auralis::ParakeetSession& parakeet() const { return *static_cast<auralis::ParakeetSession*>(session); }
    const auralis::ParakeetModel& parakeet_model() const { return *static_cast<const auralis::ParakeetModel*>(model); }
};

inline void load(Loaded& l, const std::string& path, int32_t backend = AURALIS_BACKEND_CPU) {
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = backend;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &l.model), AURALIS_STATUS_OK) << path;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(auralis_session_init(l.model, &sp, &l.session), AURALIS_STATUS_OK);
}

struct Streamed {
    std::vector<float> frames;  // every chunk's encoder frames in order (when each feed ran at most one chunk)
    bool frames_complete = true;
    std::vector<int32_t> ids, token_frames;
    std::string text;
    int32_t frame_count = 0;
};

// Begins with `params` (null: the defaults), feeds `pcm` in pieces of
// `piece` samples (0: one piece) and finishes.
inline Streamed stream(const Loaded& l, const std::vector<float>& pcm, size_t piece,
                       const auralis_run_params* params = nullptr) {
    Streamed out;
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    if (params != nullptr) rp = *params;
    EXPECT_EQ(auralis::stream_begin(l.session, &rp, nullptr), AURALIS_STATUS_OK);
    auralis::ParakeetSession& s = l.parakeet();
    const size_t step = piece == 0 ? pcm.size() : piece;
    // After each call: the encoder frames of the one chunk it ran.
    auto keep_chunk = [&](int32_t chunks_before) {
        const int32_t chunks = s.stream.cache_aware.chunk_counter - chunks_before;
        if (chunks > 1) out.frames_complete = false;
        if (chunks == 1) out.frames.insert(out.frames.end(), s.encoder_output.begin(), s.encoder_output.end());
    };
    for (size_t at = 0; at < pcm.size(); at += step) {
        const int32_t chunks = s.stream.cache_aware.chunk_counter;
        const auto n = static_cast<int32_t>(std::min(step, pcm.size() - at));
        EXPECT_EQ(auralis::stream_feed(l.session, pcm.data() + at, n, nullptr), AURALIS_STATUS_OK);
        keep_chunk(chunks);
    }
    const int32_t chunks = s.stream.cache_aware.chunk_counter;
    EXPECT_EQ(auralis::stream_finish(l.session, nullptr), AURALIS_STATUS_OK);
    keep_chunk(chunks);
    for (const auralis::DecodedToken& d : s.decoded) {
        out.ids.push_back(d.id);
        out.token_frames.push_back(d.frame);
    }
    out.text = s.text;
    out.frame_count = s.stream.decoder.frame_offset;
    return out;
}

// |a - b| <= tolerance * (1 + |b|) everywhere; the worst ratio otherwise.
inline double worst_relative(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, std::fabs(double(a[i]) - b[i]) / (1.0 + std::fabs(double(b[i]))));
    }
    return worst;
}

}  // namespace parakeet_stream_support
