// The per-decode graphs of a transducer head on a private CPU backend: the
// encoder projection of all frames (computed once), one predictor step
// (the LSTM stack on the last token) and one joint evaluation. Made at the
// start of every decode and released at its end.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/parakeet/greedy_loops.h"
#include "arch/parakeet/parakeet_decoder.h"

namespace auralis {

// Per layer one h and one c vector.
struct PredictorState {
    std::vector<std::vector<float>> h;
    std::vector<std::vector<float>> c;
};

// Every layer's h and c set to `hidden` zeros.
void reset_predictor_state(PredictorState& state, size_t layers, int32_t hidden);
// Whether the state holds one h and one c of `hidden` floats per layer.
bool predictor_state_fits(const PredictorState& state, size_t layers, int32_t hidden);

class TransducerGraphs : public TransducerSteps {
public:
    // Builds the graphs and projects the frames; check ready() afterwards.
    TransducerGraphs(const ParakeetDecoder& decoder, const float* frames, int32_t t_enc, int32_t n_threads);
    ~TransducerGraphs() override;
    TransducerGraphs(const TransducerGraphs&) = delete;
    TransducerGraphs& operator=(const TransducerGraphs&) = delete;

    bool ready() const { return ready_; }

    bool predict(int32_t last_token) override;
    const float* joint(int32_t t) override;
    void commit() override;

    const PredictorState& candidate() const { return candidate_; }
    // The state the next prediction starts from; a stream carries it from
    // chunk to chunk.
    const PredictorState& committed() const { return committed_; }
    void set_committed(const PredictorState& state) { committed_ = state; }
    // Row t of the projected frames (J values).
    const float* projected(int32_t t) const { return projected_.data() + size_t(t) * size_t(joint_hidden_); }

    // Milliseconds spent, for the debug line.
    double projection_ms = 0.0, predictor_ms = 0.0, joint_ms = 0.0;

private:
    // Computes the graphs on n threads from here on.
    void use_threads(int32_t n_threads);
    void free_threadpool();
    // The best seconds of one predictor step and one joint on n threads
    // (zero inputs); -1 when a compute fails.
    double time_step(int32_t n_threads);
    bool build_predictor();
    bool build_joint();
    bool project(const float* frames, int32_t t_enc);

    const ParakeetDecoder& decoder_;
    int32_t joint_hidden_ = 0;
    ggml_backend_t backend_ = nullptr;
    int32_t threads_ = 0;
    ggml_threadpool* threadpool_ = nullptr;
    void (*threadpool_free_)(ggml_threadpool*) = nullptr;

    ggml_context* pred_ctx_ = nullptr;
    ggml_backend_buffer_t pred_buffer_ = nullptr;
    ggml_cgraph* pred_graph_ = nullptr;
    ggml_tensor* pred_x_ = nullptr;
    std::vector<ggml_tensor*> h_in_, c_in_, h_out_, c_out_;

    ggml_context* joint_ctx_ = nullptr;
    ggml_backend_buffer_t joint_buffer_ = nullptr;
    ggml_cgraph* joint_graph_ = nullptr;
    ggml_tensor* joint_g_ = nullptr;
    ggml_tensor* joint_e_ = nullptr;
    ggml_tensor* joint_logits_ = nullptr;

    std::vector<float> projected_;
    std::vector<float> logits_;
    std::vector<float> zeros_;
    PredictorState committed_, candidate_;
    int32_t predictions_ = 0, joints_ = 0;  // for the first-step dumps
    bool ready_ = false;
};

}  // namespace auralis
