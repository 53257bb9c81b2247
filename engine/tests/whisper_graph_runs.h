// Test helpers for the Whisper graphs: a tiny model written and loaded
// once, sessions on it, random log-mel frames, and one window decoded
// through the encoder, the cross and prompt passes and a few steps.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "arch/whisper/whisper_decode_passes.h"
#include "arch/whisper/whisper_encoder.h"
#include "whisper_fixture.h"
#include "whisper_loading.h"
#include "whisper_reference.h"

namespace whisper_graph_runs {

using namespace auralis::whisper;
using whisper_loading::ModelPtr;

using SessionPtr = std::unique_ptr<auralis_session, void (*)(auralis_session*)>;

// A tiny model written and loaded once per description.
struct Loaded {
    whisper_fixture::Description d;
    std::string folder;
    ModelPtr model{nullptr, auralis_model_free};

    // The description is built first because both the written file and later comparisons draw on
    // it; the GGUF file must be on disk before the loader is given the same path.
    explicit Loaded(const whisper_fixture::Options& o, int32_t backend = AURALIS_BACKEND_CPU)
        : d(whisper_fixture::describe(o)) {
        folder = fixture::temp_folder("whisper_graphs");
        whisper_fixture::gguf_spec(d).write(folder + "/m.gguf");
        model = whisper_loading::loaded(folder + "/m.gguf", backend);
    }
    ~Loaded() { std::filesystem::remove_all(folder); }

    const WhisperModel& m() const { return whisper_loading::whisper(model); }

    // Creates a new session on each call over the one loaded model. The returned pointer frees
    // only the session, so this object must stay alive while the session is in use. A failed init
    // is recorded as a test failure and does not stop the caller.
    SessionPtr session(int32_t kv_type = 0) const {
        auralis_session_params params;
        auralis_session_params_init(&params);
        params.n_threads = 2;
        params.kv_type = kv_type;
        auralis_session* s = nullptr;
        EXPECT_EQ(whisper_init_context(model.get(), &params, &s), AURALIS_STATUS_OK);
        return SessionPtr(s, auralis_session_free);
    }
};

// The downcast is unchecked: the pointer must be non-null and hold a Whisper session. The
// reference is borrowed and ends with the pointer.
inline WhisperSession& whisper_session(const SessionPtr& s) { return *static_cast<WhisperSession*>(s.get()); }

inline whisper_fixture::Options tiny(ggml_type matrices = GGML_TYPE_F32, ggml_type kernels = GGML_TYPE_F32) {
    whisper_fixture::Options o;
    o.matrix_type = matrices;
    o.kernel_type = kernels;
    o.compact_vocabulary = true;
    return o;
}

// Values are drawn frame after frame from one seeded generator, so the same seed and sizes repeat
// the same input within a build.
inline std::vector<float> random_frames(int64_t frames, int64_t mels, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(size_t(frames * mels));
    for (float& x : v) x = u(rng);
    return v;
}

// Copies through the backend call because the tensor may not be in host memory. The encoder must
// have run on this session, and the byte count takes the elements to be 32-bit floats.
inline std::vector<float> enc_out_of(const WhisperSession& s) {
    std::vector<float> out(size_t(ggml_nelements(s.enc_out)));
    ggml_backend_tensor_get(s.enc_out, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// One window decoded through the passes, against the reference.
struct Decoded {
    std::vector<float> prompt_logits;              // prompt rows
    std::vector<std::vector<float>> step_logits;   // one row per step
};

// The encoder sets T_enc, which every later pass needs, so it runs first. Failed checks do not
// return early, so the first reported failure is the one to look at.
inline Decoded decode(const Loaded& f, WhisperSession& ws, const std::vector<float>& mel, int32_t frames,
               const std::vector<int32_t>& prompt, const std::vector<int32_t>& steps) {
    Decoded out;
    int32_t T_enc = 0;
    // The band count is fixed at 80, so mel must hold frames * 80 values: 100 frames need 8000.
    EXPECT_EQ(whisper_encode(ws, f.m(), mel.data(), 80, frames, false, &T_enc), AURALIS_STATUS_OK);
    EXPECT_EQ(whisper_ensure_kv(ws, f.m(), T_enc), AURALIS_STATUS_OK);
    EXPECT_EQ(whisper_cross_pass(ws, f.m(), T_enc), AURALIS_STATUS_OK);
    EXPECT_EQ(whisper_prompt_pass(ws, f.m(), prompt, T_enc, false, out.prompt_logits), AURALIS_STATUS_OK);
    // Stepping continues after the prompt: with four prompt tokens at positions 0 to 3, the
    // stepper is given 4.
    WhisperStepper stepper(ws, f.m(), T_enc, int32_t(prompt.size()));
    EXPECT_EQ(stepper.begin(), AURALIS_STATUS_OK);
    // The tokens are fed as given, not picked from the logits, so step_logits[i] belongs to
    // steps[i] even when the model would choose another token.
    for (int32_t token : steps) {
        std::vector<float> row;
        EXPECT_EQ(stepper.step(token, row), AURALIS_STATUS_OK);
        out.step_logits.push_back(row);
    }
    return out;
}

// Copies whole rows from a flat row-major matrix: first 2, count 3 and width 10 give elements 20
// to 49. Nothing is clamped, so (first + count) * width must not exceed the matrix size.
inline std::vector<double> rows_of(const whisper_reference::Matrix& logits, size_t first, size_t count, size_t width) {
    return std::vector<double>(logits.begin() + long(first * width), logits.begin() + long((first + count) * width));
}

}  // namespace whisper_graph_runs
