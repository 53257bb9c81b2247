// A MedASR model file loaded through the public API with one session, and
// the encoder pass run directly on it: the shared road of the graph tests on
// the CPU and on Vulkan.
//
// Header-only: every test program is a single source file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api_session_fixture.h"
#include "arch/medasr/medasr_run.h"
#include "auralis.h"

namespace medasr_fixture {

// A model file loaded on one backend with one session of two threads.
class Loaded : public fixture::LoadedSession {
public:
    using LoadedSession::LoadedSession;

    const auralis::medasr::MedAsrModel& model() const { return model_as<auralis::medasr::MedAsrModel>(); }
    auralis::medasr::MedAsrSession& session() { return session_as<auralis::medasr::MedAsrSession>(); }

    // Encodes clips of frame-major mel rows padded to the longest; each
    // clip's own T'_i rows of logits (empty on failure). `graph` receives
    // the computed graph, alive until the session's next encoding.
    std::vector<std::vector<float>> encode(const std::vector<std::vector<float>>& clips,
                                           auralis::medasr::MedAsrEncoderGraph* graph = nullptr) {
        const auralis::medasr::MedAsrHparams& hp = model().hparams;
        const size_t width = size_t(hp.num_mels), classes = size_t(hp.vocab_size);
        std::vector<int32_t> lengths;
        for (const auto& c : clips) lengths.push_back(int32_t(c.size() / width));
        const int32_t longest = *std::max_element(lengths.begin(), lengths.end());
        std::vector<float>& packed = session().features;
        packed.assign(clips.size() * size_t(longest) * width, 0.0f);
        for (size_t c = 0; c < clips.size(); ++c) {
            std::copy(clips[c].begin(), clips[c].end(), packed.begin() + std::ptrdiff_t(c * size_t(longest) * width));
        }
        auralis::medasr::MedAsrEncoderGraph g;
        if (auralis::medasr::medasr_encode(session(), model(), longest, lengths, "test", g) != AURALIS_STATUS_OK ||
            !auralis::medasr::medasr_fetch_logits(session(), model(), g)) {
            return {};
        }
        if (graph != nullptr) *graph = g;
        const size_t stride = size_t(auralis::medasr::medasr_encoder_frames(hp, longest)) * classes;
        std::vector<std::vector<float>> out;
        for (size_t c = 0; c < clips.size(); ++c) {
            const auto first = session().logits.begin() + std::ptrdiff_t(c * stride);
            const size_t frames = size_t(auralis::medasr::medasr_encoder_frames(hp, lengths[c]));
            out.emplace_back(first, first + std::ptrdiff_t(frames * classes));
        }
        return out;
    }
};

}  // namespace medasr_fixture
