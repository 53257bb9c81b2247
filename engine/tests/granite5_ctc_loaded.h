// A Granite 5 CTC model file loaded through the public API with one session,
// and the encoder run directly on it: the shared road of the encoder tests
// on the CPU and on Vulkan; and the tests' folder of model files.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_encode.h"
#include "auralis.h"
#include "granite5_ctc_fixture.h"
#include "model_files.h"

namespace granite5_fixture {

class ModelFiles : public fixture::ModelFilesTest<Options, make_file> {
protected:
    using ModelFilesTest::ModelFilesTest;
};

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
        session_ = static_cast<auralis::granite5_ctc::Granite5CtcSession*>(s);
    }
    ~Loaded() {
        auralis_session_free(session_);
        auralis_model_free(model_);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    const auralis::granite5_ctc::Granite5CtcModel& model() const {
        return *static_cast<const auralis::granite5_ctc::Granite5CtcModel*>(model_);
    }
    auralis::granite5_ctc::Granite5CtcSession& session() { return *session_; }
    auralis_model* handle() const { return model_; }
    auralis_status status = AURALIS_STATUS_OK;

    // Encodes clips of input_dim-wide rows, one alone without row counts or
    // several padded to the longest; each clip's own logits [classes, frames]
    // (empty on failure, with the status in `encoded`).
    std::vector<std::vector<float>> encode(const std::vector<std::vector<float>>& clips) {
        const size_t width = size_t(model().hparams.input_dim), classes = size_t(model().hparams.output_dim);
        std::vector<int32_t> rows;
        for (const auto& c : clips) rows.push_back(int32_t(c.size() / width));
        const int32_t longest = *std::max_element(rows.begin(), rows.end());
        std::vector<float>& packed = session_->features;
        packed.assign(clips.size() * size_t(longest) * width, 0.0f);
        for (size_t c = 0; c < clips.size(); ++c) {
            std::copy(clips[c].begin(), clips[c].end(), packed.begin() + std::ptrdiff_t(c * size_t(longest) * width));
        }
        auralis::granite5_ctc::Granite5CtcEncoderGraph g;
        const std::vector<int32_t> counts = clips.size() > 1 ? rows : std::vector<int32_t>{};
        encoded = auralis::granite5_ctc::granite5_ctc_encode(*session_, model(), longest, counts, g);
        if (encoded != AURALIS_STATUS_OK) return {};
        std::vector<float> all(size_t(ggml_nelements(g.ctc_logits)));
        ggml_backend_tensor_get(g.ctc_logits, all.data(), 0, ggml_nbytes(g.ctc_logits));
        const size_t frames = size_t(g.ctc_logits->ne[1]);
        std::vector<std::vector<float>> out;
        for (size_t c = 0; c < clips.size(); ++c) {
            const size_t own = std::min(frames, size_t(g.plan.final_counts[c]));
            const auto first = all.begin() + std::ptrdiff_t(c * frames * classes);
            out.emplace_back(first, first + std::ptrdiff_t(own * classes));
        }
        return out;
    }
    auralis_status encoded = AURALIS_STATUS_OK;

private:
    auralis_model* model_ = nullptr;
    auralis::granite5_ctc::Granite5CtcSession* session_ = nullptr;
};

}  // namespace granite5_fixture
