// A Granite NAR model file loaded through the public API with one session,
// and each of its three graphs run directly on it over given inputs: the
// shared road of the graph tests on the CPU and on Vulkan.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar_encoder_graph.h"
#include "arch/granite_nar/granite_nar_model.h"
#include "arch/granite_nar/granite_nar_passes.h"
#include "arch/granite_nar/granite_nar_projector_graph.h"
#include "arch/granite_nar/granite_nar_text_graph.h"
#include "auralis.h"
#include "granite_model_fixture.h"
#include "runtime/compute_pass.h"

namespace granite_nar_fixture {

// T must have the size of the tensor's element type: the vector is sized by element count, while
// the copy is sized by the tensor's bytes.
template <class T>
std::vector<T> read_back(const ggml_tensor* tensor) {
    std::vector<T> values(size_t(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, values.data(), 0, ggml_nbytes(tensor));
    return values;
}

// ASSERT_EQ returns only from this function. On a size mismatch the tensor stays unset and the
// caller runs on, with the test already marked as failed.
template <class T>
void upload(ggml_tensor* tensor, const std::vector<T>& values) {
    ASSERT_EQ(values.size(), size_t(ggml_nelements(tensor))) << ggml_get_name(tensor);
    ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

// Owns the model and its one session. Each graph method starts a new compute context on that
// session, so read the tensors of a returned graph before running the next one.
class Loaded {
public:
    // A constructor cannot use ASSERT macros, so the first failure is kept in status, and callers
    // must check it before using any other member.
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
        // The public call hands back the base type. The cast relies on the file being a Granite
        // NAR model, as the fixture's files are.
        session_ = static_cast<auralis::granite_nar::GraniteNarSession*>(s);
    }
    ~Loaded() {
        // The session was created from the model, so it goes first.
        auralis_session_free(session_);
        auralis_model_free(model_);
    }
    // A copy would free the same two handles a second time.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    const auralis::granite_nar::GraniteNarModel& model() const {
        return *static_cast<const auralis::granite_nar::GraniteNarModel*>(model_);
    }
    auralis::granite_nar::GraniteNarSession& session() { return *session_; }
    auralis_model* handle() const { return model_; }
    auralis_session* session_handle() const { return session_; }
    auralis_status status = AURALIS_STATUS_OK;

    // The encoder graph over T stacked rows, computed; null graph when it
    // did not build.
    auralis::granite_nar::GraniteNarEncoderGraph encode(const std::vector<float>& features, int32_t frames) {
        fresh();
        // The upload helper takes its input from the session rather than from an argument, so both
        // fields must be set before compute() runs the upload.
        session_->features = features;
        session_->stacked_frames = frames;
        auto g = auralis::granite_nar::granite_nar_encoder_graph(session_->compute_ctx, model().weights,
                                                                 model().hparams, frames);
        // usable() is tested first so that an unbuilt graph never reaches compute(). A failed
        // allocation or run ends the same way as a failed build, with a null graph.
        if (g.usable() && compute(g.graph, [&] { granite_nar_upload_encoder_inputs(*session_, model(), g); })) return g;
        g.graph = nullptr;
        return g;
    }

    // proj.out over an encoder output of T frames.
    std::vector<float> project(const std::vector<float>& encoded, int32_t frames) {
        fresh();
        const auto g = auralis::granite_nar::granite_nar_projector_graph(session_->compute_ctx, model().weights,
                                                                         model().hparams, frames);
        if (!g.usable()) return {};
        const bool computed = compute(g.graph, [&] {
            upload(g.enc_in, encoded);
            // The padding tensor is null when the frames fill the last window. When present it is
            // an ordinary input without contents of its own, so the zeros must be written
            // explicitly.
            if (g.t_pad_zero != nullptr) upload(g.t_pad_zero, std::vector<float>(size_t(ggml_nelements(g.t_pad_zero))));
        });
        return computed ? read_back<float>(g.out) : std::vector<float>{};
    }

    // The text pass over audio embeddings and slots: its logits, or with
    // want_logits false the best token per slot (as floats).
    std::vector<float> text(const std::vector<float>& audio, const std::vector<int32_t>& slots, bool flash,
                            bool want_logits) {
        fresh();
        // The number of audio rows is recovered by integer division, so the audio must hold whole
        // rows of dec_hidden values.
        const int32_t n_audio = int32_t(audio.size() / size_t(model().hparams.dec_hidden));
        const auto g =
            auralis::granite_nar::granite_nar_decoder_graph(session_->compute_ctx, model().weights, model().hparams,
                                                            n_audio, int32_t(slots.size()), flash, want_logits);
        if (!g.usable()) return {};
        std::vector<int32_t> positions(size_t(g.n_tokens));
        // Positions count from 0 over all n_tokens of the pass, without a restart.
        std::iota(positions.begin(), positions.end(), 0);
        const bool computed = compute(g.graph, [&] {
            upload(g.audio_in, audio);
            upload(g.text_ids, slots);
            upload(g.positions, positions);
        });
        if (!computed) return {};
        if (want_logits) return read_back<float>(g.text_logits);
        // Chunks are read in slot order. The ids become floats so that both modes can share one
        // return type.
        std::vector<float> best;
        for (const ggml_tensor* chunk : g.argmax_chunks) {
            for (int32_t id : read_back<int32_t>(chunk)) best.push_back(float(id));
        }
        return best;
    }

private:
    // Makes a 64 MiB context. The assertion ends only this helper, not the graph method that
    // called it.
    void fresh() { ASSERT_TRUE(auralis::new_compute_ctx(session_, size_t(64) << 20)); }

    // The order is fixed: input tensors have no memory until the graph is allocated, so the upload
    // runs between allocation and computation. It is passed in as a callable because each graph
    // has its own inputs.
    template <class Upload>
    bool compute(ggml_cgraph* graph, Upload upload_inputs) {
        if (auralis::allocate_graph(session_, model().devices.backends, 32768, graph, "test", "test") !=
            AURALIS_STATUS_OK) {
            return false;
        }
        upload_inputs();
        return auralis::compute_graph(session_, graph, "test", "compute", nullptr) == AURALIS_STATUS_OK;
    }

    auralis_model* model_ = nullptr;
    // Kept as the derived type so that the graph methods can reach compute_ctx, features and
    // stacked_frames.
    auralis::granite_nar::GraniteNarSession* session_ = nullptr;
};

using granite_model_fixture::random_values;

}  // namespace granite_nar_fixture
