// A voice-activity stream over a loaded Silero VAD model. Frames arrive in
// calls of any count; up to 256 of them share one encoder graph (the STFT
// magnitudes, the four convolution layers and the LSTM input projection),
// after which the host runs the recurrence and the head frame by frame.
// The last samples of the previous frame and the LSTM state carry over from
// call to call until reset_state starts the next stream.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/silero_vad/decoder/lstm_decoder.h"
#include "arch/silero_vad/silero_vad_model.h"
#include "runtime/session.h"

namespace auralis::silero_vad {

// Frames that share one graph computation.
inline constexpr int32_t kBlockFrames = 256;
// No graph is built for fewer frames than this.
inline constexpr int32_t kMinGraphFrames = 4;

// Per-frame values kept while dumping is on; written when the next stream
// starts.
struct StreamDumps {
    std::vector<float> stft_mag;
    std::vector<float> enc_out[4];
    std::vector<float> lstm_h, lstm_c, probs;
    uint64_t frames = 0;
};

struct Session : auralis_vad_session {
    void on_run_end() override;

    LstmState lstm;               // h, c and the current gates
    std::vector<float> context;   // the last context_samples samples of the previous frame
    std::vector<float> window;    // one padded frame
    std::vector<float> windows;   // steps[0] STFT windows per frame of a block
    std::vector<float> gates_in;  // 4H input-side gate values per frame of a block

    ggml_cgraph* graph = nullptr;
    ggml_tensor* fe_windows = nullptr;
    ggml_tensor* fe_stft_mag = nullptr;
    ggml_tensor* enc_out[4] = {};
    ggml_tensor* dec_gates_in = nullptr;
    int32_t graph_frames = 0;  // the frame count the graph was built for; 0 for none

    StreamDumps dumps;
};

auralis_vad_session* silero_vad_create_session();
void silero_vad_reset_state(auralis_vad_session* session);
// 1 for a session without a model or before its first reset_state, a
// negative count, or a null pcm or probs with frames to process.
auralis_status silero_vad_process(auralis_vad_session* session, const float* pcm, int64_t n_frames, float* probs);
int32_t silero_vad_frame_samples(const auralis_model* model);

// The steps of process, one block at a time.
void silero_vad_prepare_frames(Session* session, const SileroHparams* hparams, const float* pcm, int32_t n,
                               float* windows);
auralis_status silero_vad_build_encoder_graph(Session* session, const Model* model, int32_t n_graph);
auralis_status silero_vad_encode(Session* session, const Model* model, const float* windows, int32_t n_graph, int32_t n,
                                 float* gates_in);
void silero_vad_dump_state(Session* session, const SileroHparams* hparams);

// Appends the first n of n_graph equal parts of the tensor's values.
void append_tensor_rows(std::vector<float>& out, const ggml_tensor* tensor, int32_t n_graph, int32_t n);

}  // namespace auralis::silero_vad
