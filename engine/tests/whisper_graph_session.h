// Test helpers for the Whisper graphs: a fixture description written as a
// GGUF file and loaded with one session on it, random log-mel windows, and
// the encoder states read back from the session.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/whisper/whisper_encoder.h"
#include "arch/whisper/whisper_model.h"
#include "fixture/gguf_fixture.h"
#include "whisper_fixture.h"
#include "whisper_loading.h"

namespace whisper_graphs {

using auralis::whisper::WhisperModel;
using auralis::whisper::WhisperSession;

class Loaded {
public:
    // `legacy` writes the legacy file of the description instead.
    explicit Loaded(const whisper_fixture::Description& d, int32_t backend = AURALIS_BACKEND_CPU,
                    int32_t kv_type = AURALIS_KV_DEFAULT, bool legacy = false)
        : description(d), folder_(fixture::temp_folder("whisper_graphs")) {
        const std::string path = folder_ + (legacy ? "/model.bin" : "/model.gguf");
        if (legacy) {
            whisper_fixture::legacy_file(d).write(path);
        } else {
            whisper_fixture::gguf_spec(d).write(path);
        }
        model_ = whisper_loading::loaded(path, backend);
        if (model_ == nullptr) return;
        auralis_session_params params;
        auralis_session_params_init(&params);
        params.n_threads = 2;
        params.kv_type = kv_type;
        EXPECT_EQ(auralis_session_init(model_.get(), &params, &session_), AURALIS_STATUS_OK);
    }
    ~Loaded() {
        auralis_session_free(session_);
        model_.reset();
        std::filesystem::remove_all(folder_);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    bool ready() const { return session_ != nullptr; }
    WhisperSession& session() { return *static_cast<WhisperSession*>(session_); }
    const WhisperModel& model() const { return whisper_loading::whisper(model_); }

    const whisper_fixture::Description description;

private:
    std::string folder_;
    whisper_loading::ModelPtr model_{nullptr, auralis_model_free};
    auralis_session* session_ = nullptr;
};

// n_frames frames of n_mels bands, frame-major, in the range of log-mel
// features.
inline std::vector<float> random_mel(int64_t n_frames, int64_t n_mels, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 1.0f), size_t(n_frames * n_mels));
}

inline std::vector<float> enc_out_values(const WhisperSession& s) {
    std::vector<float> v(size_t(s.enc_out_width) * size_t(s.enc_out_len));
    ggml_backend_tensor_get(s.enc_out, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Encodes a window; T_enc, or -1 after a recorded failure.
inline int32_t encode(Loaded& loaded, const std::vector<float>& mel, int32_t n_frames) {
    int32_t T_enc = -1;
    const auralis_status status = auralis::whisper::whisper_encode(
        loaded.session(), loaded.model(), mel.data(), int32_t(loaded.description.o.mels), n_frames, false, &T_enc);
    EXPECT_EQ(status, AURALIS_STATUS_OK);
    return status == AURALIS_STATUS_OK ? T_enc : -1;
}

}  // namespace whisper_graphs
