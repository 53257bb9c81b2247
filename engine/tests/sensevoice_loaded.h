// A SenseVoice model file loaded through the public API with one session,
// and the encoder pass run directly on it: the shared road of the graph
// tests on the CPU and on Vulkan.
//
// Header-only: every test program is a single source file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice_run.h"
#include "auralis.h"

namespace sensevoice_fixture {

// A model file loaded on one backend with one session of two threads.
class Loaded {
public:
    Loaded(const std::string& path, int32_t backend) {
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = backend;
        status = auralis_model_load_file(path.c_str(), &mp, &model_);
        if (status != AURALIS_STATUS_OK) return;
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = 2;
        auralis_session* s = nullptr;
        status = auralis_session_init(model_, &sp, &s);
        session_ = static_cast<auralis::SenseVoiceSession*>(s);
    }
    ~Loaded() {
        auralis_session_free(session_);
        auralis_model_free(model_);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    const auralis::SenseVoiceModel& model() const { return *static_cast<const auralis::SenseVoiceModel*>(model_); }
    auralis::SenseVoiceSession& session() { return *session_; }
    auralis_status status = AURALIS_STATUS_OK;

    // Encodes clips of d_input-wide rows padded to the longest; each clip's
    // own T_i + 4 rows of log-probabilities (empty on failure).
    std::vector<std::vector<float>> encode(const std::vector<std::vector<float>>& clips,
                                           const auralis::SenseVoicePrefix& prefix) {
        const size_t width = size_t(model().hparams.d_input), vocab = size_t(model().hparams.vocab_size);
        std::vector<int32_t> lengths;
        for (const auto& c : clips) lengths.push_back(int32_t(c.size() / width));
        const int32_t longest = *std::max_element(lengths.begin(), lengths.end());
        std::vector<float> packed(clips.size() * size_t(longest) * width, 0.0f);
        for (size_t c = 0; c < clips.size(); ++c) {
            std::copy(clips[c].begin(), clips[c].end(), packed.begin() + std::ptrdiff_t(c * size_t(longest) * width));
        }
        if (auralis::sensevoice_encode(*session_, model(), packed, lengths, longest, prefix, "test") != 0) return {};
        const size_t stride = size_t(longest + 4) * vocab;
        std::vector<std::vector<float>> out;
        for (size_t c = 0; c < clips.size(); ++c) {
            const auto first = session_->log_probs.begin() + std::ptrdiff_t(c * stride);
            out.emplace_back(first, first + std::ptrdiff_t(size_t(lengths[c] + 4) * vocab));
        }
        return out;
    }

private:
    auralis_model* model_ = nullptr;
    auralis::SenseVoiceSession* session_ = nullptr;
};

}  // namespace sensevoice_fixture
