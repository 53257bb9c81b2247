// A GigaAM model file loaded through the public API with one session, and
// the encoder passes run directly on it: the shared road of the encoder
// tests on the CPU and on Vulkan.
//
// Header-only: every test program is a single source file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "api_session_fixture.h"
#include "arch/gigaam/gigaam_batch.h"
#include "arch/gigaam/gigaam_encode.h"
#include "auralis.h"

namespace gigaam_fixture {

// A model file loaded on one backend with one session of two threads.
class Loaded : public fixture::LoadedSession {
public:
    using LoadedSession::LoadedSession;

    const auralis::gigaam::GigaamModel& model() const { return model_as<auralis::gigaam::GigaamModel>(); }
    auralis::gigaam::GigaamSession& session() { return session_as<auralis::gigaam::GigaamSession>(); }

    // One clip's features (n_mels × frames) encoded alone: T' × d_model
    // states, empty on failure.
    std::vector<float> encode(const std::vector<float>& features, int32_t frames) {
        std::vector<float> states;
        int32_t t = 0, d = 0;
        if (auralis::gigaam::gigaam_encode(session(), model(), features, frames, false, states, t, d) != 0) return {};
        return states;
    }

    // Clips encoded in one padded pass: each clip's own T'_i × d_model states.
    std::vector<std::vector<float>> encode_batch(const std::vector<std::vector<float>>& clips) {
        const size_t mels = size_t(model().hparams.num_mels), d = size_t(model().hparams.d_model);
        std::vector<int32_t> frames;
        int32_t longest = 0;
        for (const auto& c : clips) {
            frames.push_back(int32_t(c.size() / mels));
            longest = std::max(longest, frames.back());
        }
        if (auralis::gigaam::gigaam_encode_batch(session(), model(), clips, frames, 0) != 0) return {};
        const size_t stride = size_t((longest + 3) / 4) * d;
        std::vector<std::vector<float>> out;
        for (size_t c = 0; c < clips.size(); ++c) {
            const auto first = session().states.begin() + std::ptrdiff_t(c * stride);
            out.emplace_back(first, first + std::ptrdiff_t(size_t((frames[c] + 3) / 4) * d));
        }
        return out;
    }
};

}  // namespace gigaam_fixture
